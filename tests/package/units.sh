#!/usr/bin/env bash
# Checks the systemd units as the packages install them: both pass `systemd-analyze verify`
# (with the programs and the manual page they name in place), and the system unit's
# exposure under `systemd-analyze security --offline=true` is at most 2.5. Needs root (a
# mount namespace).
#
#   tests/package/units.sh build-package
set -euo pipefail
out=$(realpath "$1")
t=$(mktemp -d /tmp/dudazur-units.XXXXXX)
trap 'rm -rf "$t"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for deb in "$out"/norva-dudazur_*.deb "$out"/norva-dudazur-sim_*.deb; do
  dpkg-deb -x "$deb" "$t/root"
done
system=$t/root/lib/systemd/system/norva-dudazur.service
user=$t/root/usr/lib/systemd/user/norva-dudazur.service
[ -f "$system" ] || fail "no system unit in the package"
[ -f "$user" ] || fail "no user unit in the package"

# verify wants the programs of ExecStart= in place and runs man(1) for
# Documentation=man:...: in a mount namespace of its own, /usr/bin shows the package's
# programs over the machine's, and MANPATH leads man to the package's pages.
verify() {
  # shellcheck disable=SC2016  # $1 and $@ are the inner sh's
  unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin && shift && exec "$@"' \
    sh "$t/root" env MANPATH="$t/root/usr/share/man" XDG_RUNTIME_DIR="$t/rt" systemd-analyze "$@"
}
mkdir -m 0700 "$t/rt"
echo "== systemd-analyze verify (system unit)"
verify verify "$system" 2>&1 | tee "$t/verify-system"
[ ! -s "$t/verify-system" ] || fail "the system unit does not verify cleanly"
echo "== systemd-analyze --user verify (user unit)"
verify --user verify "$user" 2>&1 | tee "$t/verify-user"
[ ! -s "$t/verify-user" ] || fail "the user unit does not verify cleanly"
echo "ok: both units verify"

echo "== systemd-analyze security --offline=true (system unit)"
systemd-analyze security --offline=true --threshold=25 --root="$t/root" "$system" >"$t/security" 2>&1 || true
grep -E '✗|Overall' "$t/security" || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$t/security")
[ -n "$score" ] || { cat "$t/security"; fail "no exposure level in the output"; }
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || fail "exposure $score is above 2.5"
echo "ok: system unit exposure $score (at most 2.5)"
