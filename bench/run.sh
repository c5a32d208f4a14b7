#!/usr/bin/env bash
# Runs the collection-cycle benchmark against a throwaway MariaDB server (started and
# stopped here); the benchmark itself starts the simulator and the pymodbus collector.
#
#   bench/run.sh [build folder]     (default: build; configured RelWithDebInfo or Release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target cycle_bench dudazur-sim

# shellcheck source=../scripts/lib/testdb.sh
source scripts/lib/testdb.sh
trap testdb_stop EXIT
testdb_start

QT_QPA_PLATFORM=offscreen "$build/bench/cycle_bench"
