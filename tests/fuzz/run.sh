#!/bin/sh
# Builds the libFuzzer targets with clang in their own build folder and runs each for
# FUZZ_SECONDS (default 20) on the kept corpus. Exits non-zero when a run finds a fault.
# Usage: tests/fuzz/run.sh BUILD_DIR
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
seconds=${FUZZ_SECONDS:-20}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDUDAZUR_FUZZ=ON -DDUDAZUR_TESTS=OFF -DDUDAZUR_BENCH=OFF >/dev/null

status=0
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  target=${name}_fuzz
  cmake --build "$build" --target "$target" -j2
  # New inputs go to a work folder inside the build; the kept corpus stays as it is.
  work="$build/fuzz-work/$name"
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  if ! (cd "$work" && "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$work/" "$work" "$corpus"); then
    echo "== $target found a fault; see $work" >&2
    status=1
  fi
done
exit $status
