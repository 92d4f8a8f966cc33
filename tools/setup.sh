#!/usr/bin/env bash
# Installs the Debian packages that a job of vortrace needs, and only those
# that are missing.  These lists are the one place that names them: a change
# that needs another package adds it to the job that needs it.
#
#   tools/setup.sh [JOB ...]            install what the jobs need (apt-get, as root or via sudo)
#   tools/setup.sh --dry-run [JOB ...]  only say what would be installed; change nothing
#   tools/setup.sh --list [JOB ...]     print the packages the jobs need, one a line
#
# JOB is run (the default: build and run the program), test (build and run
# every test and benchmark, the OpenCL mode's included) or opencl (the
# benchmark's OpenCL mode).  Packages come without the ones they only
# recommend.  It never upgrades or removes a package.  Exit status: 0 when
# everything is present (or, with --dry-run, whatever is missing), 1 when
# something is missing and could not be installed, 2 for a bad argument.
set -euo pipefail

# The program's build: libc6-dev is only a recommendation of the compiler's,
# and cmake's configure of the run asks pkg-config for SLEEF.
run_packages=(g++ libc6-dev cmake make pkg-config libsleef-dev)
# The benchmark's OpenCL mode, on the CPU: the headers, the loader and PoCL.
opencl_packages=(ocl-icd-opencl-dev opencl-headers pocl-opencl-icd)
# The tests and benchmarks: the run's packages and the OpenCL mode's, which
# they test, and their own.
test_packages=("${run_packages[@]}" "${opencl_packages[@]}"
  libgtest-dev        # the unit and end-to-end tests
  libbenchmark-dev    # vortrace-micro-bench
  nlohmann-json3-dev  # vortrace-bench's JSON results
  python3             # the tools and their tests
  python3-matplotlib  # tools/plot_bench.py, the benchmark's plots
  libbenchmark-tools  # Google Benchmark's compare tool, on which tools/compare_bench.py judges
  python3-scipy       # its U test (Debian's package does not say so)
  strace              # the end-to-end test that the frames reach the disk before their names
)

usage() { sed -n '2,15s/^# \{0,1\}//p' "$0"; }

action=install
jobs=()
for argument in "$@"; do
  case "$argument" in
    --dry-run) action=dry-run ;;
    --list) action=list ;;
    -h|--help) usage; exit 0 ;;
    run|test|opencl) jobs+=("$argument") ;;
    *) echo "setup: unknown argument '$argument' (try --help)" >&2; exit 2 ;;
  esac
done
[ ${#jobs[@]} -gt 0 ] || jobs=(run)

# The packages of the jobs asked for, each once, in the lists' order.
packages=()
for job in "${jobs[@]}"; do
  declare -n list="${job}_packages"
  for package in "${list[@]}"; do
    [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
  done
  unset -n list
done
what="${jobs[*]}"

if [ "$action" = list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

say() { echo "setup: $*"; }

if ! command -v dpkg-query >/dev/null; then
  say "this machine has no dpkg-query, so its packages cannot be checked." >&2
  say "vortrace ($what) needs the equivalents of these Debian packages: ${packages[*]}." >&2
  say "Install them with the system's own package manager, then run the cmake commands alone." >&2
  exit 1
fi

# One query for all: an installed package prints "name=ii"; one removed but
# not purged prints "name=rc", and one that Debian's database does not know
# prints nothing.
installed=" $( (dpkg-query -W -f='${Package}=${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true) |
              sed -n 's/=ii *$//p' | tr '\n' ' ')"
missing=()
for package in "${packages[@]}"; do
  [[ $installed == *" $package "* ]] || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  say "all ${#packages[@]} packages for $what present"
  exit 0
fi
if [ "$action" = dry-run ]; then
  say "would install for $what: ${missing[*]}"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    say "missing for $what: ${missing[*]}; not root and no sudo here." >&2
    say "As root, run: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  say "not root: installing through sudo"
  as_root=(sudo)
fi
if ! command -v apt-get >/dev/null; then
  say "missing for $what: ${missing[*]}; this machine has no apt-get to install them with." >&2
  exit 1
fi

say "installing for $what: ${missing[*]}"
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
   ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
       apt-get install -y -q --no-upgrade --no-install-recommends "${missing[@]}"; then
  say "could not install ${missing[*]} (see apt-get's messages above)." >&2
  say "Install them by hand, then run this again." >&2
  exit 1
fi
say "installed ${missing[*]}"
