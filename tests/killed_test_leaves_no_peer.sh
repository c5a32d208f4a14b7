#!/usr/bin/env bash
# A test program killed with SIGKILL (as a test time-out does) leaves none of the peers it
# started behind, and its next run passes.
#
#   killed_test_leaves_no_peer.sh PROGRAM HOST:PORT...
#
# Runs PROGRAM, waits until something listens on every HOST:PORT (its peers are up), kills
# it with SIGKILL, then checks for a few seconds that no process it started lives on and
# that nothing listens on those addresses any more, and finally runs PROGRAM again to its
# end. A process counts as started by PROGRAM when its environment carries the token given
# to PROGRAM or ChildProcess's owner variable with PROGRAM's pid. Survivors are killed
# before the script fails, so that later tests find the addresses free.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 PROGRAM HOST:PORT..." >&2
    exit 2
fi
program=$1
shift
addresses=("$@")
token=$$-$RANDOM$RANDOM
log=$(mktemp)
trap 'rm -f "$log"' EXIT

listening() {
    ss -Hltn "src $1" 2>/dev/null | grep -q .
}

all_listening() {
    local a
    for a in "${addresses[@]}"; do
        listening "$a" || return 1
    done
}

any_listening() {
    local a
    for a in "${addresses[@]}"; do
        if listening "$a"; then
            echo "$a"
            return 0
        fi
    done
    return 1
}

# "pid command line" of every live process that carries the token or names `owner` as its
# test program, `owner` itself left out.
descendants() {
    local owner=$1 environ pid state
    while IFS= read -r environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" != "$owner" ] || continue
        state=$(sed -e 's/^.*) \(.\).*$/\1/' "/proc/$pid/stat" 2>/dev/null) || continue
        [ "$state" != Z ] || continue
        echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
    done < <(grep -lzxF -e "DUDAZUR_PEER_PROBE=$token" -e "DUDAZUR_TEST_OWNER=$owner" \
        /proc/[0-9]*/environ 2>/dev/null)
}

DUDAZUR_PEER_PROBE=$token "$program" >"$log" 2>&1 &
pid=$!

peers=""
for ((i = 0; i < 600; i++)); do
    if all_listening; then
        peers=$(descendants "$pid")
        [ -z "$peers" ] || break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "$program ended before its peers were all up on ${addresses[*]}:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.05
done
if [ -z "$peers" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    echo "the peers of $program were not up on ${addresses[*]} within 30 s:" >&2
    cat "$log" >&2
    exit 1
fi
echo "peers of $program (pid $pid) before SIGKILL:"
echo "$peers"

killed_at=$(date +%s%N)
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true

left=""
held=""
for ((i = 0; i < 100; i++)); do
    left=$(descendants "$pid")
    held=$(any_listening || true)
    [ -n "$left$held" ] || break
    sleep 0.05
done
if [ -n "$left$held" ]; then
    echo "after SIGKILL of $program, 5 s later:" >&2
    [ -z "$left" ] || { echo "still running:"; echo "$left"; } >&2
    [ -z "$held" ] || echo "still listening: $held" >&2
    while read -r survivor _; do
        [ -z "$survivor" ] || kill -KILL "$survivor" 2>/dev/null || true
    done <<<"$left"
    exit 1
fi
echo "after SIGKILL: no peer left, nothing listens on ${addresses[*]} ($(( ($(date +%s%N) - killed_at) / 1000000 )) ms)"

echo "running $program again"
"$program"
