#!/usr/bin/env bash
# Runs the collection-cycle benchmark against a throwaway MariaDB server (started and
# stopped here); the benchmark itself starts the simulator and the pymodbus collector.
# Two runs: offscreen without a display, then on a private Xvfb display that holds 200
# other windows (many-windows) and the companion's window (companion-window), with the
# relay's window on that display as on a site PC. Last, the relay program alone once more
# on that display with a window manager.
#
#   bench/run.sh [build folder] [--site-rounds N]
#
# The build folder defaults to build (configured RelWithDebInfo or Release). With
# --site-rounds N both runs compare only at the site's pace, N walks of each side, and the
# run with a window manager is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    build=$1
    shift
fi
args=("$@")

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target cycle_bench dudazur-sim norva-dudazur many-windows companion-window

work=$(mktemp -d)
pids=()
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    testdb_stop || true
    rm -rf "$work"
}
# shellcheck source=../scripts/lib/testdb.sh
source scripts/lib/testdb.sh
trap cleanup EXIT
testdb_start

# Waits up to 15 s for a line starting with $2 in file $1.
wait_line() {
    for _ in $(seq 150); do
        grep -q "^$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench/run.sh: no '$2' in $1" >&2
    return 1
}

echo "== offscreen"
env -u DISPLAY QT_QPA_PLATFORM=offscreen "$build/bench/cycle_bench" "${args[@]}" || status=$?

echo
echo "== private X display with 200 other windows and the companion"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 150); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
DISPLAY=$display "$build/many-windows" --count 200 --timeout 3600 >"$work/many" &
pids+=($!)
wait_line "$work/many" "ready"
DISPLAY=$display "$build/companion-window" --title "미세먼지 모니터링 시스템" --timeout 3600 >"$work/companion" &
pids+=($!)
wait_line "$work/companion" "ready"
DISPLAY=$display QT_QPA_PLATFORM=xcb DUDAZUR_BENCH_DISPLAY_NOTE="200 windows and the companion" \
    "$build/bench/cycle_bench" "${args[@]}" || status=$?
echo "notices the companion received: $(grep -c '^notice' "$work/companion" || true)"
if [ ${#args[@]} -gt 0 ]; then
    exit "${status:-0}"
fi

# A desktop has a window manager and a tray: the relay starts hidden in the tray and draws
# nothing until it is opened. Without a tray it keeps its window on the screen, as above.
echo
echo "== the same display with a window manager (openbox) and a tray (trayer)"
if ! command -v openbox >/dev/null || ! command -v xprop >/dev/null || ! command -v trayer >/dev/null ||
    ! command -v xwininfo >/dev/null; then
    echo "skipped: openbox, trayer, xprop and xwininfo are needed (Debian packages openbox, trayer, x11-utils)"
    exit "${status:-0}"
fi
mkdir -p "$work/wm-home"
HOME="$work/wm-home" XDG_CONFIG_HOME="$work/wm-home" XDG_CACHE_HOME="$work/wm-home" \
    DISPLAY=$display openbox --sm-disable >"$work/wm.log" 2>&1 &
pids+=($!)
managed=0
for _ in $(seq 100); do
    if DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        managed=1
        break
    fi
    sleep 0.1
done
if [ "$managed" = 0 ]; then
    echo "skipped: openbox did not come up"; cat "$work/wm.log"
    exit "${status:-0}"
fi
DISPLAY=$display trayer --edge bottom --align right --widthtype pixel --width 120 --height 28 >"$work/tray.log" 2>&1 &
pids+=($!)
tray=0
for _ in $(seq 100); do
    # Read whole before grep: grep -q would end the pipe early and pipefail take that as failure.
    windows=$(DISPLAY=$display xwininfo -root -tree 2>/dev/null || true)
    if grep -q '"panel"' <<<"$windows"; then
        tray=1
        break
    fi
    sleep 0.1
done
if [ "$tray" = 0 ]; then
    echo "skipped: trayer did not come up"; cat "$work/tray.log"
    exit "${status:-0}"
fi
DISPLAY=$display QT_QPA_PLATFORM=xcb DUDAZUR_BENCH_DISPLAY_NOTE="200 windows, the companion, openbox and a tray" \
    "$build/bench/cycle_bench" --program-only || status=$?
exit "${status:-0}"
