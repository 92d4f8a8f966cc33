#!/usr/bin/env bash
# Installs the Debian packages that vortrace needs to build, test and
# benchmark, and only those that are missing.  This list is the one place
# that names them: a change that needs another package adds it here.
#
#   tools/setup.sh            install what is missing (apt-get, as root or via sudo)
#   tools/setup.sh --dry-run  only say what would be installed; change nothing
#   tools/setup.sh --list     print the packages it needs, one a line
#
# It never upgrades or removes a package.  Exit status: 0 when everything is
# present (or, with --dry-run, whatever is missing), 1 when something is
# missing and could not be installed, 2 for a bad argument.
set -euo pipefail

packages=(
  g++ cmake make pkg-config python3  # the build and the tools' tests
  libgtest-dev                       # the unit and end-to-end tests
  libbenchmark-dev                   # vortrace-micro-bench
  nlohmann-json3-dev                 # vortrace-bench's JSON results
  python3-matplotlib                 # tools/plot_bench.py, the benchmark's plots
  ocl-icd-opencl-dev opencl-headers  # vortrace-bench's opencl mode
  pocl-opencl-icd                    # an OpenCL platform on the CPU
  libsleef-dev                       # the emulated device's sine and cosine
)

dry_run=0
case "${1-}" in
  "") ;;
  --dry-run) dry_run=1 ;;
  --list) printf '%s\n' "${packages[@]}"; exit 0 ;;
  -h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "setup: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac

say() { echo "setup: $*"; }

if ! command -v dpkg-query >/dev/null; then
  say "this machine has no dpkg-query, so its packages cannot be checked." >&2
  say "vortrace needs the equivalents of these Debian packages: ${packages[*]}." >&2
  say "Install them with the system's own package manager, then run the cmake commands alone." >&2
  exit 1
fi

# One query for all: an installed package prints "name=ii"; one that
# Debian's database does not know prints nothing.
installed=" $( (dpkg-query -W -f='${Package}=${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true) |
              sed -n 's/=ii *$//p' | tr '\n' ' ')"
missing=()
for package in "${packages[@]}"; do
  [[ $installed == *" $package "* ]] || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  say "all ${#packages[@]} packages present"
  exit 0
fi
if [ "$dry_run" -eq 1 ]; then
  say "would install: ${missing[*]}"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    say "missing: ${missing[*]}; not root and no sudo here." >&2
    say "As root, run: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  say "not root: installing through sudo"
  as_root=(sudo)
fi
if ! command -v apt-get >/dev/null; then
  say "missing: ${missing[*]}; this machine has no apt-get to install them with." >&2
  exit 1
fi

say "installing ${missing[*]}"
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
   ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
       apt-get install -y -q --no-upgrade "${missing[@]}"; then
  say "could not install ${missing[*]} (see apt-get's messages above)." >&2
  say "Install them by hand, then run this again." >&2
  exit 1
fi
say "installed ${missing[*]}"
