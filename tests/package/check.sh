#!/usr/bin/env bash
# Runs the relay out of its Debian packages the way an installed relay runs: unpacked into a
# throwaway folder whose bin folder the running user may not write, with no display and no
# platform chosen. Checks that --version creates nothing, that the relay makes its settings
# file and log folders in the user's XDG folders, and that it registers readings at the
# simulator of the same build (127.0.0.1:15010; readings from a MODBUS peer on
# 127.0.0.1:502). Needs root to bind port 502 and to switch to the user "nobody", or a
# non-root user with another process serving port 502.
#
#   tests/package/check.sh build-package
set -euo pipefail
debs=$(realpath "$1")
deb=$(ls "$debs"/norva-dudazur_*.deb)
src=$(cd "$(dirname "$0")/../.." && pwd)
t=$(mktemp -d /tmp/dudazur-pkg.XXXXXX)
chmod 755 "$t"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$t"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$t/root"
dpkg-deb -x "$(ls "$debs"/norva-dudazur-sim_*.deb)" "$t/root"
relay=$t/root/usr/bin/norva-dudazur
mkdir -p "$t/home" "$t/rt"
chmod 700 "$t/rt"
if [ "$(id -u)" = 0 ]; then
  chown nobody:nogroup "$t/home" "$t/rt"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  who=nobody
else
  chmod a-w "$t/root/usr/bin"
  as_user=()
  who=$(id -un)
fi
# The environment of a login without a display.
run_env=(env -i PATH=/usr/bin:/bin HOME="$t/home" XDG_RUNTIME_DIR="$t/rt" LANG=C.UTF-8)
# setpriv and env exec the relay, so a background start's pid is the relay's own.
relay_cmd() { "${as_user[@]}" "${run_env[@]}" "$relay" "$@"; }
echo "== running $relay as $who, no display"

# --version answers and leaves no trace.
out=$(relay_cmd --version)
[ "$out" = "norva-dudazur $(dpkg-deb -f "$deb" Version)" ] || fail "--version printed '$out'"
[ -z "$(find "$t/home" "$t/rt" -mindepth 1)" ] || fail "--version created files: $(find "$t/home" "$t/rt" -mindepth 1)"
echo "ok: --version exits 0 and creates nothing"
set +e
relay_cmd --no-such-option 2>/dev/null
rc=$?
set -e
[ "$rc" = 2 ] || fail "a bad argument gave exit code $rc"
echo "ok: a bad argument gives exit code 2"

settings=$t/home/.config/norva-dudazur/norva-dudazur.INI
state=$t/home/.local/state/norva-dudazur

# The first start creates the settings file in the XDG config folder.
"${as_user[@]}" "${run_env[@]}" "$relay" 2>"$t/relay1.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do [ -f "$settings" ] && break; sleep 0.1; done
[ -f "$settings" ] || fail "no settings file at $settings: $(cat "$t/relay1.err")"
sleep 1
kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
[ "$rc" = 0 ] || fail "SIGTERM gave exit code $rc"
[ "$(stat -c %a "$settings")" = 600 ] || fail "settings file mode $(stat -c %a "$settings")"
[ "$(stat -c %a "$(dirname "$settings")")" = 700 ] || fail "settings folder mode"
[ "$(stat -c %a "$state")" = 700 ] || fail "state folder mode"
ls "$state"/Log*/Log*.LOG >/dev/null || fail "no hour file in $state"
extra=$(find "$t/root/usr/bin" -mindepth 1 -maxdepth 1 ! -name norva-dudazur ! -name dudazur-sim)
[ -z "$extra" ] || fail "files beside the executable: $extra"
echo "ok: settings file $settings (0600), log folder $state"

# A site: the package's simulator as home-network server, a MODBUS peer with one station.
"$t/root/usr/bin/dudazur-sim" --listen 127.0.0.1 --port 15010 --id gwuser --pw 0A0B --record "$t/sim.jsonl" \
  >"$t/sim.log" 2>&1 &
pids+=($!)
/usr/bin/python3 "$src/tools/modbus/modbus_server.py" --host 127.0.0.1 --port 502 --registers "0=35,1=12,2=215" \
  >"$t/modbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$t/sim.log" && grep -q ready "$t/modbus.log" && break; sleep 0.1; done
grep -q listening "$t/sim.log" || fail "simulator did not start: $(cat "$t/sim.log")"
grep -q ready "$t/modbus.log" || fail "MODBUS peer did not start: $(cat "$t/modbus.log")"

"${as_user[@]}" sh -c "cat > '$settings'" <<'INI'
[Check]
DebugCheck=0
SaveCheck=1
AutoCheck=1
[Interval]
Interval=2
[Login]
ID=gwuser
PW=0A0B
[IP]
IP=127.0.0.1
IP2=
[CollectMode]
Mode=0
[SYSTEM]
ID1=1
StationName1=202동
INI
"${as_user[@]}" "${run_env[@]}" "$relay" 2>"$t/relay2.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 200); do grep -q '"MSG_ADD"' "$t/sim.jsonl" 2>/dev/null && break; sleep 0.1; done
grep -q '"MSG_BIND"' "$t/sim.jsonl" || fail "no login at the simulator: $(cat "$t/sim.log")"
grep '"MSG_ADD"' "$t/sim.jsonl" | grep -q '"szStationName":"202동"' || fail "no registration at the simulator: $(cat "$t/sim.log")"
echo "ok: logged in and registered at the simulator: $(grep -m1 ' MSG_ADD ' "$t/sim.log")"
kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
[ "$rc" = 0 ] || fail "SIGTERM gave exit code $rc"
grep -q "Program END" "$state"/Log*/Log*.LOG || fail "no end line in $state"
echo "ok: SIGTERM ends it with 0 and its end line in $state"
echo "package check passed"
