#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The example service scripts under the init systems they are written for,
# each in a minimal Debian root (debootstrap, cached under ~/.cache/velquin,
# never in the repository) booted with systemd-nspawn, its own /sbin/init as
# the container's PID 1, and driven from outside through nsenter. A small
# shell companion in /usr/local/bin stands in for velquin and says who,
# where and with which umask and PATH it runs. Each row prints what was
# observed:
#   - SysV init (sysvinit-core, no systemd): the Debian package installs
#     with systemd-standalone-sysusers, which makes the account; its example
#     init.d-velquin, enabled with update-rc.d, starts velquin at boot as
#     the account, with umask 0077, the companion found in /usr/local/bin,
#     the folders /var/lib/velquin and /run/velquin the account's with mode
#     0755 (as the unit makes them), the pid file naming the companion;
#     stop ends it with SIGTERM and removes /run/velquin; a companion that
#     is not executable, and none at all, make start fail with the
#     launcher's line in the log and leave nothing running; start again
#     runs it;
#   - OpenRC (Debian's openrc), without the package: the launcher in
#     /usr/local/bin, the example openrc-velquin configured for it, the
#     account made by the command the example gives; at boot the same as
#     above under supervise-daemon, which starts a killed companion again;
#     the same failures make `rc-service velquin start` fail with the
#     launcher's line logged and no supervisor left.
# Exits 0 when every check passed, 1 when one failed, and 77 (SKIPPED) when
# a root cannot be built or booted here, saying why.
#
# --built FOLDER takes this checkout's package from FOLDER (what
# tools/build-deb.sh wrote there from this very tree, as CI's packaging stage
# does) instead of building it.
#
#   tools/check-init-systems.sh [--built FOLDER]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
booted_check_setup "$@"
sysv_cache=$(cached_root sysvinit-root sysvinit-core,systemd-standalone-sysusers) ||
  skip "debootstrap could not build a $suite root with sysvinit from $mirror"
openrc_cache=$(cached_root openrc-root sysvinit-core openrc) ||
  skip "debootstrap could not build a $suite root with OpenRC from $mirror"

work=$(mktemp -d /var/tmp/velquin-init-systems.XXXXXX)
nspawn=
gone() { ! kill -0 "$1" 2>/dev/null; }
end_container() {
  [ -n "$nspawn" ] || return 0
  kill -0 "$nspawn" 2>/dev/null && kill "$nspawn"
  wait_until 10 gone "$nspawn" || kill -9 "$nspawn" 2>/dev/null
  nspawn=
}
cleanup() {
  end_container
  rm -rf "$work"
}
trap cleanup EXIT

version=$(project_version .) || exit 1
deb=velquin-daemon_${version}_$arch.deb
if [ -n "$built" ] && [ -f "$built/$deb" ]; then
  cp "$built/$deb" "$work/"
else
  DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" tools/build-deb.sh "$work/built" >/dev/null ||
    { echo "FAIL: tools/build-deb.sh"; exit 1; }
  cp "$work/built/$deb" "$work/"
fi

check() { check_match "$@"; }
row() { echo "---- $*"; }

# The companion, in ROOT's /usr/local/bin: its first line says who, where,
# with which umask and PATH it runs (it needs no PATH itself); it ends on
# SIGTERM.
install_companion() {
  cat > "$1/usr/local/bin/velquin" <<'SH'
#!/bin/sh
echo "companion: started as $(/usr/bin/id -un) with pid $$, umask $(umask), in $PWD, PATH $PATH, arguments: $*"
trap 'echo "companion: SIGTERM received, exiting"; exit 0' TERM
while :; do /bin/sleep 1 & wait $!; done
SH
  chmod 755 "$1/usr/local/bin/velquin"
}
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
first_line="companion: started as velquin with pid [0-9]+, umask 0077, in /, PATH $path, arguments: daemon"

# boot ROOT: starts ROOT's /sbin/init as the container's PID 1 (--boot
# would pick systemd), and finds it: `leader`.
leader=
boot() {
  systemd-nspawn --quiet --directory="$1" --keep-unit --register=no --console=passive /sbin/init \
    > "$work/console.log" 2>&1 &
  nspawn=$!
  leader=
  wait_until 120 find_leader
  [ -n "$leader" ] || { tail -20 "$work/console.log"; skip "systemd-nspawn could not start $1/sbin/init here"; }
}
find_leader() {
  leader=$(pgrep -x -P "$nspawn" init)
  leader=${leader%%$'\n'*}
  [ -n "$leader" ] || gone "$nspawn"
}
# The environment a service command gets from `service` or `rc-service`.
inside() { nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb "$@"; }
halt_container() {
  inside /sbin/telinit 0
  wait_until 120 gone "$nspawn" || echo "     the container did not halt; ended"
  end_container
}

log() { cat "$root/var/log/velquin.log" 2>/dev/null; }
log_has() { contains "$(log)" "$1"; }
# companions: the processes running the companion, by pid. A child it has
# forked but that has not yet exec'd its `sleep` still shows the companion's
# command line: a match whose parent is a match is left out.
companions() {
  inside sh -c 'for process in /proc/[0-9]*; do
      case $(tr "\0" " " < "$process/cmdline" 2>/dev/null) in
        "/bin/sh /usr/local/bin/velquin daemon "*) echo "${process#/proc/} $(sed -n "s/^PPid:[[:space:]]*//p" "$process/status" 2>/dev/null)" ;;
      esac
    done' | awk '{ parent[$1] = $2 } END { for (pid in parent) if (!(parent[pid] in parent)) print pid }' | sort -n | xargs
}
# started_companion: the pid in the log's last start line, once it runs.
started_companion() {
  pid=$(log | sed -n 's/^companion: started as .* with pid \([0-9]*\),.*/\1/p' | tail -1)
  [ -n "$pid" ] && [ "$(companions)" = "$pid" ]
}
# check_running WHAT: the last start line, the process, its account, its
# folders.
check_running() {
  check "$1: the companion's line" "$(log | grep '^companion: started' | tail -1)" "$first_line"
  check "$1: the process: program, account" \
    "$(inside cat "/proc/${pid:-0}/cmdline" | tr '\0' ' ')$(inside stat -c %U "/proc/${pid:-0}")" \
    "/bin/sh /usr/local/bin/velquin daemon velquin"
  check "$1: the folders: owner, group, mode" "$(inside stat -c '%n %U %G %a' /var/lib/velquin /run/velquin | xargs)" \
    "/var/lib/velquin velquin velquin 755 /run/velquin velquin velquin 755"
}
# check_refused WHAT ACTION... : ACTION (a start) fails, with the launcher's
# line last in the log, and nothing runs.
check_refused() {
  local what=$1 line=$2
  shift 2
  said=$(inside "$@" 2>&1)
  check "$what: start's status" "$?" 1
  check "$what: the log's last line" "$(log | tail -1)" "$(literal "$line")"
  check "$what: companions running" "$(companions)" ""
}

# ---- SysV init ---------------------------------------------------------------
root=$work/sysvinit
cp -a "$sysv_cache" "$root"
cp "$work/$deb" "$root/root/"
in_chroot() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

row "SysV init: the Debian package without systemd"
said=$(in_chroot dpkg -i "/root/$deb" 2>&1)
check "dpkg -i: status, the package" "$? $(in_chroot dpkg-query -W -f '${Status}' velquin-daemon)" "0 install ok installed"
check "systemd, systemd-sysusers" \
  "$(in_chroot dpkg-query -W -f '${Status}' systemd 2>&1 | grep -c 'ok installed') $(in_chroot sh -c 'command -v systemd-sysusers')" \
  "0 /usr/bin/systemd-sysusers"
check "the account" "$(in_chroot getent passwd velquin)" \
  "velquin:x:9[0-9]{2}:9[0-9]{2}:velquin daemon:/var/lib/velquin:/usr/sbin/nologin"
in_chroot cp /usr/share/doc/velquin-daemon/examples/init.d-velquin /etc/init.d/velquin
in_chroot chmod 755 /etc/init.d/velquin
in_chroot update-rc.d velquin defaults
check "update-rc.d velquin defaults: started in runlevel 2" "$(find "$root/etc/rc2.d" -name 'S*velquin' -printf '%l')" \
  "../init.d/velquin"
install_companion "$root"

row "SysV init: at boot"
boot "$root"
wait_until 120 started_companion
check_running "at boot"
check "the pid file" "$(inside cat /run/velquin.pid)" "$pid"
said=$(inside service velquin status)
check "service velquin status: status, output" "$? $said" "0 velquin is running\."

row "SysV init: stop"
said=$(inside service velquin stop 2>&1)
check "status" "$?" 0
check "the log's last line" "$(log | tail -1)" "companion: SIGTERM received, exiting"
check "companions running; what is left of pid file, runtime folder, state folder" \
  "$(companions); $(inside sh -c 'ls -d /run/velquin.pid /run/velquin /var/lib/velquin 2>/dev/null' | xargs)" "; /var/lib/velquin"
said=$(inside service velquin status)
check "service velquin status: status" "$?" 3

row "SysV init: a companion that is not executable"
chmod 644 "$root/usr/local/bin/velquin"
check_refused "service velquin start" \
  "velquin-daemon: failed to exec velquin: Permission denied (os error 13)" service velquin start
check "the pid file" "$(inside sh -c 'ls /run/velquin.pid 2>/dev/null')" ""

row "SysV init: no companion"
rm "$root/usr/local/bin/velquin"
check_refused "service velquin start" \
  "velquin-daemon: failed to exec velquin: No such file or directory (os error 2)" service velquin start
said=$(inside service velquin status)
check "service velquin status: status" "$?" 3

row "SysV init: start again"
install_companion "$root"
said=$(inside service velquin start 2>&1)
check "status" "$?" 0
wait_until 30 started_companion
check_running "started again"
inside service velquin stop >/dev/null 2>&1
halt_container

# ---- OpenRC ------------------------------------------------------------------
root=$work/openrc
cp -a "$openrc_cache" "$root"
row "OpenRC: the launcher and the example in /usr/local, without the package"
dpkg-deb -x "$work/$deb" "$work/unpacked"
install -m 755 "$work/unpacked/usr/bin/velquin-daemon" "$root/usr/local/bin/velquin-daemon"
sed 's|@CMAKE_INSTALL_FULL_BINDIR@|/usr/local/bin|g' doc/examples/openrc-velquin.in > "$root/etc/init.d/velquin"
chmod 755 "$root/etc/init.d/velquin"
# The account, made by the command the example gives.
account_command=$(sed -n 's/^#   //p' doc/examples/openrc-velquin.in | sed 's/\\$//' | xargs)
check "the example's command for the account" "$account_command" "useradd --system .* velquin"
read -ra account_command <<<"$account_command"
[ ${#account_command[@]} -eq 0 ] || in_chroot "${account_command[@]}"
check "the account" "$(in_chroot getent passwd velquin | cut -d: -f1,6,7)" "velquin:/var/lib/velquin:/usr/sbin/nologin"
in_chroot rc-update add velquin default >/dev/null
check "rc-update add velquin default" "$(in_chroot rc-update show default | grep -w velquin | xargs)" "velquin \| default"
install_companion "$root"

row "OpenRC: at boot"
boot "$root"
wait_until 120 started_companion
check_running "at boot"
check "its parent" "$(inside sh -c "readlink /proc/\$(cut -d' ' -f4 /proc/$pid/stat)/exe")" "/(usr/)?s?bin/supervise-daemon"
said=$(inside rc-service velquin status 2>&1)
check "rc-service velquin status: status, output" "$? $(xargs <<<"$said")" "0 \* status: started"

row "OpenRC: the companion killed"
killed=$pid
inside sh -c "kill -KILL $killed"
restarted() { started_companion && [ "$pid" != "$killed" ]; }
wait_until 30 restarted
check "started again by supervise-daemon" "$([ "$pid" != "$killed" ] && echo new || echo same) $(companions | wc -w)" "new 1"

row "OpenRC: stop"
said=$(inside rc-service velquin stop 2>&1)
check "status" "$?" 0
# What is read after a stop waits for what it reads: the supervisor and its
# companion gone.
supervisors() { inside sh -c 'grep -lx supervise-daemon /proc/[0-9]*/comm 2>/dev/null | wc -l'; }
no_supervisors() { [ "$(supervisors)" = 0 ]; }
no_companions() { [ -z "$(companions)" ]; }
wait_until 30 no_supervisors
wait_until 30 no_companions
check "the log's last line" "$(log | tail -1)" "companion: SIGTERM received, exiting"
check "companions running; what is left of runtime folder, state folder" \
  "$(companions); $(inside sh -c 'ls -d /run/velquin /var/lib/velquin 2>/dev/null' | xargs)" "; /var/lib/velquin"
check "supervisors" "$(supervisors)" 0

row "OpenRC: a companion that is not executable"
# Next to the launcher: the launcher runs that one or none.
chmod 644 "$root/usr/local/bin/velquin"
check_refused "rc-service velquin start" \
  "velquin-daemon: failed to exec /usr/local/bin/velquin: Permission denied (os error 13)" rc-service velquin start
wait_until 30 no_supervisors
check "supervisors, service status" "$(supervisors) $(inside rc-service velquin status 2>&1 | xargs)" "0 \* status: stopped"

row "OpenRC: no companion"
rm "$root/usr/local/bin/velquin"
check_refused "rc-service velquin start" \
  "velquin-daemon: failed to exec velquin: No such file or directory (os error 2)" rc-service velquin start
wait_until 30 no_supervisors
check "supervisors, service status" "$(supervisors) $(inside rc-service velquin status 2>&1 | xargs)" "0 \* status: stopped"

row "OpenRC: start again"
install_companion "$root"
said=$(inside rc-service velquin start 2>&1)
check "status" "$?" 0
wait_until 30 started_companion
check_running "started again"
inside rc-service velquin stop >/dev/null 2>&1
halt_container

checks_summary init-systems
