#!/usr/bin/env bash
# Builds vortrace-Cuda and checks it: device code for both kernels under
# their mangled names, and, on a machine without a GPU driver, a host run
# whose console lines and frames are those of the emulated release program
# with -cpu.
usage='usage: tools/check-cuda-build.sh [BUILD_DIR [REFERENCE_PROGRAM]]
  BUILD_DIR          where vortrace-Cuda is built (default: build-cuda)
  REFERENCE_PROGRAM  the emulated release program to compare with
                     (default: build/driver/vortrace-EmuRelease, which the
                     README'"'"'s commands build)'
set -euo pipefail
case "${1-}" in -h|--help) echo "$usage"; exit 0 ;; esac
if [ $# -gt 2 ]; then echo "$usage" >&2; exit 2; fi
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build-cuda}")
reference=${2:-$top/build/driver/vortrace-EmuRelease}
if [ ! -x "$reference" ]; then
  echo "cuda: no reference program $reference: build it first (the README's run command does)" >&2
  echo "$usage" >&2
  exit 2
fi
reference=$(realpath "$reference")
cd "$top"
cmake -S . -B "$build" -DVORTRACE_CUDA=ON -DVORTRACE_TESTS=OFF -DVORTRACE_BENCHMARKS=OFF \
      -DVORTRACE_SANITIZERS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vortrace-Cuda vortrace-palette
program=$(realpath "$build/vortrace-Cuda")

names=(_Z10gpu_ppush4PfS_S_S_ff _Z10gpu_ppush1PfS_S_S_ff)
for name in "${names[@]}"; do
  if command -v cuobjdump >/dev/null; then
    cuobjdump -symbols "$program" | grep -q "$name" || { echo "cuda: no device symbol $name" >&2; exit 1; }
  else
    # Without cuobjdump: the uncompressed fat binary holds each kernel's code
    # section per architecture and its PTX entry.
    sections=$(strings "$program" | grep -c "^\.text\.$name\$" || true)
    entries=$(strings "$program" | grep -c "\.entry $name(" || true)
    if [ "$sections" -eq 0 ] || [ "$entries" -eq 0 ]; then
      echo "cuda: no device code for $name ($sections code sections, $entries PTX entries)" >&2
      exit 1
    fi
    echo "cuda: $name: $sections code sections, $entries PTX entry"
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/cuda" "$work/emu"
for dir in cuda emu; do "$build/output/vortrace-palette" "$work/$dir/Seismic.pal"; done
(cd "$work/cuda" && "$program" >out.txt 2>err.txt) || { echo "cuda: vortrace-Cuda failed" >&2; cat "$work/cuda/err.txt" >&2; exit 1; }
(cd "$work/emu" && "$reference" -cpu >out.txt 2>err.txt)
if [ -e /dev/nvidiactl ]; then
  echo "cuda: a GPU driver is present; the run above took the device path"
  exit 0
fi
head -n 200 "$work/cuda/out.txt" | cmp -s - <(head -n 200 "$work/emu/out.txt") || { echo "cuda: time lines differ" >&2; exit 1; }
grep -q '^vortrace: no CUDA device found' "$work/cuda/err.txt" ||
  { echo "cuda: the host run did not say that no device was found" >&2; exit 1; }
grep -v '^vortrace: no CUDA device found' "$work/cuda/err.txt" | cmp -s - "$work/emu/err.txt" ||
  { echo "cuda: frame lines differ" >&2; exit 1; }
for frame in "$work"/emu/f*.bmp; do
  cmp -s "$frame" "$work/cuda/$(basename "$frame")" || { echo "cuda: $(basename "$frame") differs" >&2; exit 1; }
done
echo "cuda: without a driver vortrace-Cuda ran the host path: $(ls "$work"/cuda/f*.bmp | wc -l) frames, the same as the emulated -cpu run"
