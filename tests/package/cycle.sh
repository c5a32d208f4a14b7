#!/usr/bin/env bash
# Installs, upgrades, removes and purges the packages in a throwaway Debian root (bookworm,
# made by debootstrap and kept in build-cycle/base for the next run) that boots with systemd
# as its PID 1 in a container (systemd-nspawn), so that the maintainer scripts meet a running
# service manager as on a site PC. The container shares a network namespace of this script's
# own with a throwaway MariaDB and the package's simulator: the relay reaches them on
# loopback only.
#
#   tests/package/cycle.sh build-package build-package/upgrade
#
# Checks: after install the files lie where the README says, the system user exists, the
# unit is enabled but waits for its settings file, and the README's service steps work as
# printed (the relay logs in and registers the database's readings at the simulator, its
# journal lines carry their priorities, its watchdog restarts it when its event loop is
# held); after an upgrade the service runs the new version with its settings kept; after
# remove the programs are gone and the settings and logs stay; after purge nothing of the
# package is left but the system user (Debian's policy keeps it).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
v1=$(realpath "$1")
v2=$(realpath "$2")
work=$src/build-cycle
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, a container)"

# ---- Outside the private network: the base root and the packages the relay depends on.
if [ -z "${DUDAZUR_CYCLE_NETNS:-}" ]; then
  mkdir -p "$work"
  if [ ! -f "$work/base/.complete" ]; then
    echo "== debootstrap bookworm into $work/base (once)"
    rm -rf "$work/base"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$work/base" \
      http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
    chroot "$work/base" apt-get update -qq
    touch "$work/base/.complete"
  fi
  echo "== a fresh root from the base"
  rm -rf "$work/root"
  cp -a "$work/base" "$work/root"
  mkdir -p "$work/archives"
  cp -a "$work/archives/." "$work/root/var/cache/apt/archives/" 2>/dev/null || true
  mkdir -p "$work/root/debs/v1" "$work/root/debs/v2"
  cp "$v1"/norva-dudazur_*.deb "$v1"/norva-dudazur-sim_*.deb "$work/root/debs/v1/"
  cp "$v2"/norva-dudazur_*.deb "$v2"/norva-dudazur-sim_*.deb "$work/root/debs/v2/"
  echo "== downloading what the packages depend on"
  cp /etc/resolv.conf "$work/root/etc/resolv.conf"
  chroot "$work/root" apt-get update -qq
  chroot "$work/root" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --download-only \
      --no-install-recommends /debs/v1/*.deb /debs/v2/*.deb' >/dev/null
  cp -a "$work/root/var/cache/apt/archives/." "$work/archives/"
  rm -f "$work/archives/lock"
  exec unshare --net env DUDAZUR_CYCLE_NETNS=1 "$0" "$@"
fi

# ---- In the private network namespace.
ip link set lo up
root=$work/root
t=$(mktemp -d /tmp/dudazur-cycle.XXXXXX)
nspawn=
sim=
# shellcheck source=../../scripts/lib/testdb.sh
source "$src/scripts/lib/testdb.sh"
cleanup() {
  set +e
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    in_root systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  testdb_stop
  rm -rf "$t"
}
trap cleanup EXIT

# A database with the site's table and two stations.
testdb_start >/dev/null
db() { MYSQL_PWD="$DUDAZUR_TEST_DB_PASSWORD" mariadb --no-defaults -h127.0.0.1 -P"$DUDAZUR_TEST_DB_PORT" -uroot "$@"; }
db -e "CREATE DATABASE dust DEFAULT CHARSET=utf8mb4;
       CREATE TABLE dust.real_time (BlinkerName VARCHAR(64) NOT NULL, SensorData VARCHAR(255) NULL)
         DEFAULT CHARSET=utf8mb4;
       INSERT INTO dust.real_time VALUES ('101동','31/12/21.5/40/0/0'), ('102동','28/10/21.0/42/0/0');"

# The home-network server: the simulator of the package itself.
dpkg-deb -x "$v1"/norva-dudazur-sim_*.deb "$t/sim"
"$t/sim/usr/bin/dudazur-sim" --listen 127.0.0.1 --port 15010 --id gwuser --pw 0A0B --record "$t/sim.jsonl" \
  >"$t/sim.log" 2>&1 &
sim=$!

echo "== booting the root with systemd"
systemd-nspawn -D "$root" --boot --register=no --keep-unit -q >"$t/console.log" 2>&1 </dev/null &
nspawn=$!
leader=
for _ in $(seq 200); do
  for p in $(pgrep -P "$nspawn" 2>/dev/null); do
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = systemd ] && leader=$p
  done
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$t/console.log"; fail "the container did not start"; }
in_root() {
  nsenter -t "$leader" -m -u -i -p -r -w -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
for _ in $(seq 300); do
  state=$(in_root systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.1
done
ok "systemd runs in the container ($state)"
apt_in() { in_root env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "$@"; }
# The package files of one build as the container sees them.
debs() { (cd "$root" && ls "debs/$1"/norva-dudazur_*.deb "debs/$1"/norva-dudazur-sim_*.deb) | sed 's|^|/|'; }
prop() { in_root systemctl show -P "$1" norva-dudazur.service; }

# ---- Install.
echo "== install $(debs v1 | xargs -n1 basename | tr '\n' ' ')"
# shellcheck disable=SC2046
apt_in install $(debs v1) >"$t/install.log" 2>&1 ||
  { cat "$t/install.log"; fail "install"; }
for f in /usr/bin/norva-dudazur /usr/bin/dudazur-sim /usr/share/applications/norva-dudazur.desktop \
  /usr/share/icons/hicolor/scalable/apps/norva-dudazur.svg /usr/lib/systemd/user/norva-dudazur.service \
  /lib/systemd/system/norva-dudazur.service /usr/lib/sysusers.d/norva-dudazur.conf \
  /etc/norva-dudazur/norva-dudazur.INI.example /usr/share/man/man1/norva-dudazur.1.gz \
  /usr/share/man/man1/dudazur-sim.1.gz /usr/share/doc/norva-dudazur/README.md; do
  [ -e "$root$f" ] || fail "$f is missing after install"
done
ok "the files are where the README says"
user=$(in_root getent passwd norva-dudazur) || fail "no user norva-dudazur"
[ "$(echo "$user" | cut -d: -f6,7)" = "/var/lib/norva-dudazur:/usr/sbin/nologin" ] || fail "user: $user"
ok "system user: $user"
[ "$(in_root systemctl is-enabled norva-dudazur.service)" = enabled ] || fail "the unit is not enabled"
[ "$(in_root systemctl is-active norva-dudazur.service || true)" = inactive ] || fail "the unit runs without settings"
[ "$(prop ConditionResult)" = no ] || fail "the unit's condition: $(prop ConditionResult)"
ok "systemctl is-enabled: enabled; is-active: inactive (ConditionPathExists= unmet: no settings file yet)"
[ "$(in_root systemctl --global is-enabled norva-dudazur.service || true)" = disabled ] || fail "user unit enabled for every user"
ok "the user unit is not enabled for every user"

# ---- The README's service steps, as printed.
cat >"$root/root/site.INI" <<INI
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
IP2=127.0.0.9
[CollectMode]
Mode=1
[DB]
IP=127.0.0.1
Port=$DUDAZUR_TEST_DB_PORT
ID=root
PW=$DUDAZUR_TEST_DB_PASSWORD
DataBase=dust
[Metrics]
TextfileDir=/var/lib/prometheus/node-exporter
INI
# node_exporter's textfile folder, writable by the service's group (its package would make
# the folder; the README gives the user an ACL on it).
in_root sh -c 'mkdir -p /var/lib/prometheus/node-exporter && chgrp norva-dudazur /var/lib/prometheus/node-exporter &&
  chmod 0770 /var/lib/prometheus/node-exporter'
echo "== sudo install -m 0640 -g norva-dudazur site.INI /etc/norva-dudazur/norva-dudazur.INI"
in_root sh -c 'cd /root && install -m 0640 -g norva-dudazur site.INI /etc/norva-dudazur/norva-dudazur.INI'
echo "== sudo systemctl enable --now norva-dudazur.service"
in_root systemctl enable --now norva-dudazur.service
[ "$(in_root systemctl is-active norva-dudazur.service)" = active ] || fail "not active: $(in_root systemctl status norva-dudazur.service)"
ok "active after READY=1 (Type=notify), watchdog $(prop WatchdogUSec)"
for _ in $(seq 300); do grep -q '"MSG_ADD"' "$t/sim.jsonl" 2>/dev/null && break; sleep 0.1; done
grep -q '"MSG_BIND"' "$t/sim.jsonl" || fail "no login at the simulator: $(in_root journalctl -u norva-dudazur --no-pager)"
grep '"MSG_ADD"' "$t/sim.jsonl" | grep -q '"szStationName":"101동"' || fail "no registration of 101동"
ok "under the hardened unit the relay read the database over TCP and registered: $(grep -m1 ' MSG_ADD ' "$t/sim.log")"
logs=$(in_root sh -c 'ls /var/lib/norva-dudazur/Log*/Log*.LOG')
[ -n "$logs" ] || fail "no hour file"
[ "$(in_root stat -c '%U %a' "$(echo "$logs" | head -1)")" = "norva-dudazur 640" ] || fail "hour file owner/mode"
ok "hour files in /var/lib/norva-dudazur: $(echo "$logs" | tr '\n' ' ')"
prom=$(in_root sh -c 'ls /var/lib/prometheus/node-exporter/*.prom' 2>/dev/null || true)
[ -n "$prom" ] || fail "no metrics file in node_exporter's folder: $(in_root journalctl -u norva-dudazur --no-pager -o cat | grep 메트릭)"
ok "metrics file written through ReadWritePaths=: $prom"
# /run is the container's own tmpfs: looked at from inside.
runtime=$(in_root ls -A /run/norva-dudazur)
echo "$runtime" | grep -q 'Norva_Dudazur_Dust_SingleInstance_Mutex' || fail "no lock in the runtime folder: $runtime"
ok "single-instance lock and restore socket in /run/norva-dudazur: $(echo "$runtime" | tr '\n' ' ')"
sleep 3
in_root journalctl -u norva-dudazur.service --no-pager -o cat -p err >"$t/err"
in_root journalctl -u norva-dudazur.service --no-pager -o cat -p warning >"$t/warning"
in_root journalctl -u norva-dudazur.service --no-pager -o cat >"$t/all"
# Server 2 (127.0.0.9) refuses: a connection failure at each tick, and a retry.
grep -q '서버2 Socket Error>> 111' "$t/err" || fail "journalctl -p err lacks the connection failure: $(cat "$t/err")"
grep -q '서버2 미연결 - 재연결 시도' "$t/warning" || fail "journalctl -p warning lacks the retry: $(cat "$t/warning")"
! grep -q '미연결 - 재연결 시도' "$t/err" || fail "a retry is filed as an error"
! grep -q '정보 등록 패킷 전송 완료' "$t/err" "$t/warning" || fail "a notice is filed as a warning or an error"
grep -q '설정 파일: /etc/norva-dudazur/norva-dudazur.INI' "$t/all" || fail "no start lines in the journal"
! grep -qE 'QStandardPaths|systemTrayWindowChanged|qt\.' "$t/all" || fail "Qt's start-up noise in the journal: $(grep -E 'QStandardPaths|qt\.' "$t/all")"
echo "journalctl -u norva-dudazur -p err:"
sed 's/^/  /' "$t/err" | sort -u | head -5
ok "journal priorities: the failure under -p err, notices only at info, no Qt noise"

# The watchdog: a relay whose event loop is held is killed and started again. A shorter
# period than the shipped one, in a drop-in that lives in /run.
in_root sh -c 'mkdir -p /run/systemd/system/norva-dudazur.service.d &&
  printf "[Service]\nWatchdogSec=3\nTimeoutAbortSec=2\n" >/run/systemd/system/norva-dudazur.service.d/watchdog.conf'
in_root systemctl daemon-reload
in_root systemctl restart norva-dudazur.service
pid=$(prop MainPID)
before=$(prop NRestarts)
sleep 4
[ "$(prop MainPID)" = "$pid" ] || fail "restarted although its loop turns"
in_root systemctl kill --kill-who=main --signal=SIGSTOP norva-dudazur.service
for _ in $(seq 250); do [ "$(prop NRestarts)" -gt "$before" ] && break; sleep 0.1; done
[ "$(prop NRestarts)" -gt "$before" ] || fail "a held relay was not restarted"
in_root journalctl -u norva-dudazur.service --no-pager -o cat | grep -q 'Watchdog timeout' || fail "no watchdog line"
for _ in $(seq 200); do [ "$(in_root systemctl is-active norva-dudazur.service)" = active ] && break; sleep 0.1; done
ok "pings kept a turning relay running; a held one was killed ('Watchdog timeout') and started again"
in_root rm -r /run/systemd/system/norva-dudazur.service.d
in_root systemctl daemon-reload
in_root systemctl restart norva-dudazur.service

# ---- Upgrade.
settings_sum=$(sha256sum <"$root/etc/norva-dudazur/norva-dudazur.INI")
pid=$(prop MainPID)
echo "== upgrade to $(debs v2 | xargs -n1 basename | tr '\n' ' ')"
# shellcheck disable=SC2046
apt_in install $(debs v2) >"$t/upgrade.log" 2>&1 ||
  { cat "$t/upgrade.log"; fail "upgrade"; }
new_version=$(dpkg-deb -f "$v2"/norva-dudazur_*.deb Version)
[ "$(in_root norva-dudazur --version)" = "norva-dudazur $new_version" ] || fail "version after upgrade"
[ "$(in_root systemctl is-active norva-dudazur.service)" = active ] || fail "not running after the upgrade"
[ "$(prop MainPID)" != "$pid" ] || fail "not restarted by the upgrade"
[ "$(in_root systemctl is-enabled norva-dudazur.service)" = enabled ] || fail "not enabled after the upgrade"
[ "$(sha256sum <"$root/etc/norva-dudazur/norva-dudazur.INI")" = "$settings_sum" ] || fail "settings changed"
ok "upgraded to $new_version: restarted (pid $pid -> $(prop MainPID)), still enabled, settings kept"

# ---- Remove.
echo "== remove"
apt_in remove norva-dudazur norva-dudazur-sim >"$t/remove.log" 2>&1 || { cat "$t/remove.log"; fail "remove"; }
if [ -e "$root/usr/bin/norva-dudazur" ] || [ -e "$root/usr/bin/dudazur-sim" ]; then fail "programs left after remove"; fi
[ "$(in_root systemctl is-active norva-dudazur.service || true)" != active ] || fail "still running after remove"
[ "$(prop MainPID)" = 0 ] || fail "a relay process is left"
[ -f "$root/etc/norva-dudazur/norva-dudazur.INI" ] || fail "the settings went with remove"
[ -d "$root/var/lib/norva-dudazur" ] || fail "the logs went with remove"
ok "after remove: service stopped, programs gone, settings and log folders kept"

# ---- Purge.
uid=$(in_root id -u norva-dudazur)
echo "== purge"
apt_in purge norva-dudazur norva-dudazur-sim >"$t/purge.log" 2>&1 || { cat "$t/purge.log"; fail "purge"; }
left=$(cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./debs -o -path ./root/site.INI \
  -o -path ./var/cache/apt -o -path ./var/lib/prometheus \) -prune -o \( -iname '*norva*' -o -iname '*dudazur*' \) -print)
[ -z "$left" ] || fail "left after purge: $left"
owned=$(cd "$root" || exit 0; find . -xdev \( -path ./proc -o -path ./sys \) -prune -o -uid "$uid" -print 2>/dev/null || true)
[ -z "$owned" ] || fail "files of the service user left after purge: $owned"
in_root dpkg -l norva-dudazur 2>/dev/null | grep -q '^ii\|^rc' && fail "dpkg still knows the package"
ok "after purge nothing of ours is left (the user stays, as policy asks: $(in_root getent passwd norva-dudazur))"
echo "package cycle passed"
