#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The .deb's systemd unit under a real systemd: a minimal Debian root
# (debootstrap, from the archive this machine's apt uses; cached under
# ~/.cache/velquin, never in the repository) gets the .deb and a small shell
# companion, boots with systemd-nspawn, and is driven from outside through
# nsenter into its namespaces (this does not need systemd on the host, nor
# machined). Checked, each with what was observed:
#   - the unit is active and its MainPID is the companion (the launcher has
#     handed its pid over), running as the sysusers.d account;
#   - `systemctl kill -s HUP` reaches the companion, `systemctl stop` ends it
#     with SIGTERM, both seen in the journal under the tag velquin;
#   - `systemd-analyze security` scores the unit 2.0 or less;
#   - with the companion removed, the launcher's exact line is in the
#     journal under the tag, each start exits with status 1, systemd starts
#     it again every RestartSec until the start limit, and the unit ends
#     failed with ExecMainStatus=1.
# Exits 0 when every check passed, 1 when one failed, and 77 (SKIPPED) when
# the container cannot be built or booted here, saying why.
#
#   tools/check-systemd.sh [BUILD]     (default: build)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "debootstrap and systemd-nspawn need root"
for tool in debootstrap systemd-nspawn nsenter cpack dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$build/CMakeCache.txt" ] || { echo "FAIL: no build in $build"; exit 1; }

# The archive apt uses here: the first Debian entry of sources.list(.d), in
# either format.
read -r mirror suite < <(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  awk '/^deb(\[| )/ { sub(/\[[^]]*\] */, ""); if ($2 ~ /debian\/?$/) { print $2, $3; exit } }
       /^URIs:/ { uri = $2 } /^Suites:/ { if (uri ~ /debian\/?$/) { print uri, $2; exit } } /^$/ { uri = "" }')
[ -n "${mirror:-}" ] || skip "no Debian archive in /etc/apt/sources.list*"
arch=$(dpkg --print-architecture)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/velquin/systemd-root-$suite-$arch
if [ ! -f "$cache/.complete" ]; then
  echo "building the root in $cache from $mirror $suite (once; cached)"
  rm -rf "$cache.partial"
  mkdir -p "$(dirname "$cache")"
  if ! debootstrap --variant=minbase --include=systemd,dbus "$suite" "$cache.partial" "$mirror" > "$cache.log" 2>&1; then
    tail -5 "$cache.log"
    rm -rf "$cache.partial"
    skip "debootstrap could not build a $suite root from $mirror (see $cache.log)"
  fi
  rm -rf "$cache"
  mv "$cache.partial" "$cache"
  touch "$cache/.complete"
fi

work=$(mktemp -d /var/tmp/velquin-systemd.XXXXXX)
nspawn=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill "$nspawn"
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$nspawn" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
cp -a "$cache" "$root"

(cd "$build" && cpack -G DEB -B "$work/packages" >/dev/null 2>&1) || { echo "FAIL: cpack"; exit 1; }
cp "$work"/packages/*.deb "$root/tmp/velquin-daemon.deb"
chroot "$root" dpkg -i /tmp/velquin-daemon.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; echo "FAIL: dpkg -i"; exit 1; }
# The companion: says who and where it is, logs SIGHUP, ends on SIGTERM.
cat > "$root/usr/bin/velquin" <<'SH'
#!/bin/sh
echo "companion: started as $(id -un) with pid $$ and arguments: $*"
trap 'echo "companion: SIGHUP received"' HUP
trap 'echo "companion: SIGTERM received, exiting"; exit 0' TERM
while :; do sleep 1 & wait $!; done
SH
chmod 755 "$root/usr/bin/velquin"

systemd-nspawn --quiet --directory="$root" --keep-unit --register=no --console=passive --boot \
  > "$work/console.log" 2>&1 &
nspawn=$!
# The container's init: the child of systemd-nspawn that runs systemd (a
# helper child comes and goes before it).
leader=
for _ in $(seq 100); do
  leader=$(pgrep -x -P "$nspawn" systemd | head -1)
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { tail -20 "$work/console.log"; skip "systemd-nspawn could not boot the root here"; }
inside() { nsenter --target "$leader" --all -- "$@"; }
# systemctl answers once the manager listens; --wait then waits for the boot.
for _ in $(seq 150); do
  state=$(timeout 60 nsenter --target "$leader" --all -- systemctl is-system-running --wait 2>&1)
  case $state in *"Failed to connect to bus"*) sleep 0.2 ;; *) break ;; esac
done
case $state in
  running | degraded) echo "booted: $state" ;;
  *) tail -20 "$work/console.log"; skip "the container did not finish booting ($state)" ;;
esac

failures=0
check() { # check DESCRIPTION OBSERVED EXPECTED-PATTERN
  if [[ $2 =~ ^($3)$ ]]; then
    echo "ok   $1: $2"
  else
    echo "FAIL $1: observed '$2', expected /$3/"
    failures=$((failures + 1))
  fi
}
property() { inside systemctl show -P "$1" velquin-daemon.service; }
tagged() { inside journalctl --quiet --no-pager -t velquin -o cat; }

start=$(date +%s%N)
inside systemctl start velquin-daemon.service
check "state after start" "$(inside systemctl is-active velquin-daemon.service)" active
main=$(property MainPID)
for _ in $(seq 50); do tagged | grep -q "with pid $main " && break; sleep 0.1; done
check "companion's first line, tagged velquin" "$(tagged | head -1)" \
  "companion: started as velquin with pid $main and arguments: daemon"
check "MainPID's program and arguments" "$(inside cat "/proc/$main/cmdline" | tr '\0' ' ')" "/bin/sh /usr/bin/velquin daemon "
check "MainPID's user" "$(inside stat -c %U "/proc/$main")" velquin
check "processes still called velquin-daemon" "$(inside sh -c 'grep -lx velquin-daemon /proc/[0-9]*/comm 2>/dev/null | wc -l')" 0

inside systemctl kill --kill-whom=main --signal=HUP velquin-daemon.service
for _ in $(seq 50); do tagged | grep -q SIGHUP && break; sleep 0.1; done
check "after systemctl kill -s HUP" "$(tagged | grep SIGHUP)" "companion: SIGHUP received"
check "MainPID after SIGHUP" "$(property MainPID) $(inside systemctl is-active velquin-daemon.service)" "$main active"

inside systemctl stop velquin-daemon.service
check "after systemctl stop" "$(tagged | tail -1)" "companion: SIGTERM received, exiting"
check "state, result, status after stop" \
  "$(inside systemctl is-active velquin-daemon.service) $(property Result) $(property ExecMainStatus)" "inactive success 0"

exposure=$(inside systemd-analyze security --no-pager velquin-daemon.service |
  sed -n 's/^→ Overall exposure level for velquin-daemon.service: //p')
check "systemd-analyze security" "$exposure" "(0\.[0-9]|1\.[0-9]|2\.0) [A-Z]+.*"

# Without a companion: the launcher's line, status 1, restarts as the unit's
# policy says, then the failed state.
rm "$root/usr/bin/velquin"
inside journalctl --rotate >/dev/null 2>&1
before=$(tagged | wc -l)
restart_sec=$(property RestartUSec)
burst=$(inside systemctl show -P StartLimitBurst velquin-daemon.service)
inside systemctl start velquin-daemon.service
for _ in $(seq 120); do
  [ "$(inside systemctl is-failed velquin-daemon.service)" = failed ] && break
  sleep 0.5
done
check "state, result without a companion" \
  "$(inside systemctl is-active velquin-daemon.service) $(property Result)" "failed (exit-code|start-limit-hit)"
check "ExecMainStatus, ExecMainCode (1: exited)" "$(property ExecMainStatus) $(property ExecMainCode)" "1 1"
# Each restart is counted when it is scheduled: the one refused by the
# start limit too.
check "NRestarts (StartLimitBurst=$burst)" "$(property NRestarts)" "$burst"
check "systemd on the start limit" \
  "$(inside journalctl --quiet --no-pager -u velquin-daemon.service -o cat | grep -F 'Start request repeated too quickly')" \
  "velquin-daemon.service: Start request repeated too quickly\."
lines=$(tagged | tail -n +"$((before + 1))")
check "lines under the tag, all the launcher's" "$(echo "$lines" | sort | uniq -c | sed 's/^ *//')" \
  "$burst velquin-daemon: failed to exec velquin: No such file or directory \(os error 2\)"
starts=$(inside journalctl --quiet --no-pager -t velquin -o short-unix | tail -n "$burst" | awk '{print $1}')
gaps=$(echo "$starts" | awk 'NR > 1 { printf "%s%.1f", sep, $1 - last; sep = " " } { last = $1 }')
echo "     RestartSec=$restart_sec; seconds between the failed starts: $gaps"
check "every gap at least RestartSec" "$(echo "$gaps" | tr ' ' '\n' | awk -v r="${restart_sec%s}" '$1 < r - 0.1' | wc -l)" 0

inside systemctl poweroff >/dev/null 2>&1
for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
echo "ran in $(( ($(date +%s%N) - start) / 1000000000 )) s after boot"
if [ $failures -eq 0 ]; then
  echo "systemd: every check passed"
  exit 0
fi
echo "systemd: $failures check(s) failed"
exit 1
