#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package's whole life under a real systemd. A minimal Debian
# root (debootstrap, from the archive this machine's apt uses; cached under
# ~/.cache/velquin, never in the repository) boots with systemd-nspawn and
# is driven from outside through nsenter into its namespaces (this needs
# neither systemd on the host nor machined). The packages are built here by
# tools/build-deb.sh: this checkout's, and a newer one (a higher version
# whose unit sets one more variable) to upgrade to. A small shell companion
# stands in for velquin. Each row prints what was observed:
#   - accounts, before the first install: a person's login account named
#     velquin (uid 1000) stops it before anything is unpacked or created,
#     with one line naming the account; an account made by `useradd
#     --system`, and SYS_UID_MAX 499 in /etc/login.defs, let the install and
#     every upgrade and reinstall through; a group velquin with a person's
#     gid and no such account stops the first install, naming the group,
#     and the account made as that line says lets everything through;
#   - install: the system account exists; the unit is loaded, disabled and
#     not started;
#   - `systemctl enable --now`: active, MainPID the companion (the launcher
#     has handed its pid over), running as the account, its folders the
#     account's with mode 0755; `systemctl kill -s HUP` reaches it;
#   - upgrade while it runs: systemd has the new unit (NeedDaemonReload=no),
#     the service was restarted under it, still active and enabled; a
#     stopped service, enabled or not, stays stopped through an upgrade or
#     a downgrade; a running one that is not enabled, and a reinstall while
#     it runs, are restarted; the account given a login shell changes
#     nothing;
#   - `systemctl stop` ends it with SIGTERM; `systemd-analyze security`
#     scores the unit 2.0 or less;
#   - with the companion removed, `systemctl start` returns 0 every time,
#     the launcher's exact line is in the journal under the tag, each start
#     exits with status 1, systemd starts it again every RestartSec until
#     the start limit, and the unit ends failed with ExecMainStatus=1;
#   - remove while it runs: stopped, no companion left, the unit gone from
#     systemd; the account and its state stay;
#   - purge: dpkg no longer knows the package, no link is left under
#     /etc/systemd/system;
#   - install again after the purge: disabled and not started; the package's
#     account moved into the people's uids: the upgrade goes through with a
#     warning.
# Then, in a root without systemd (a chroot, no boot): `dpkg -i` refuses
# for the missing provider of systemd-sysusers and creates no account;
# `apt-get install` of the package brings one, and the account.
# Exits 0 when every check passed, 1 when one failed, and 77 (SKIPPED) when
# a root cannot be built or booted here, saying why.
#
# --built FOLDER takes this checkout's package from FOLDER (what
# tools/build-deb.sh wrote there from this very tree, as CI's packaging stage
# does) instead of building it again.
#
#   tools/check-systemd.sh [--built FOLDER]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
booted_check_setup "$@"

booted_cache=$(cached_root systemd-root systemd,dbus) || skip "debootstrap could not build a $suite root from $mirror"
plain_cache=$(cached_root plain-root "") || skip "debootstrap could not build a plain $suite root from $mirror"

work=$(mktemp -d /var/tmp/velquin-systemd.XXXXXX)
nspawn=
gone() { ! kill -0 "$1" 2>/dev/null; }
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill "$nspawn"
    wait_until 10 gone "$nspawn" || kill -9 "$nspawn" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# This checkout's package, and a newer one: a higher version (a new
# changelog entry) whose unit sets one more variable.
version=$(project_version .) || exit 1
newer=$version+lifecycle1
mkdir "$work/newer-source"
git ls-files -z | xargs -0 cp --parents -t "$work/newer-source"
{
  echo "velquin-daemon ($newer) unstable; urgency=medium"
  echo
  echo "  * The lifecycle check's upgrade: one more variable in the unit."
  echo
  echo " -- velquin-daemon maintainers <maintainers@velquin.invalid>  $(date -R)"
  echo
  grep -v '^#' packaging/debian/changelog
} > "$work/newer-source/packaging/debian/changelog"
sed -i 's/^\[Service\]$/[Service]\nEnvironment=VELQUIN_PACKAGE_GENERATION=2/' \
  "$work/newer-source/doc/examples/velquin-daemon.service.in"
export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
if [ -n "$built" ] && [ -f "$built/velquin-daemon_${version}_$arch.deb" ]; then
  mkdir "$work/current"
  cp "$built/velquin-daemon_${version}_$arch.deb" "$work/current/"
else
  tools/build-deb.sh "$work/current" >/dev/null || { echo "FAIL: tools/build-deb.sh"; exit 1; }
fi
tools/build-deb.sh --source "$work/newer-source" "$work/newer" >/dev/null ||
  { echo "FAIL: tools/build-deb.sh (newer version)"; exit 1; }
current_deb=$work/current/velquin-daemon_${version}_$arch.deb
newer_deb=$work/newer/velquin-daemon_${newer}_$arch.deb

check() { check_match "$@"; }
row() { echo "---- $*"; }

root=$work/root
cp -a "$booted_cache" "$root"
cp "$current_deb" "$root/root/current.deb"
cp "$newer_deb" "$root/root/newer.deb"
# The companion: says who and where it is, logs SIGHUP, ends on SIGTERM.
cat > "$root/usr/bin/velquin" <<'SH'
#!/bin/sh
echo "companion: started as $(id -un) with pid $$ and arguments: $*"
trap 'echo "companion: SIGHUP received"' HUP
trap 'echo "companion: SIGTERM received, exiting"; exit 0' TERM
while :; do sleep 1 & wait $!; done
SH
chmod 755 "$root/usr/bin/velquin"
cp "$root/usr/bin/velquin" "$work/companion"

systemd-nspawn --quiet --directory="$root" --keep-unit --register=no --console=passive --boot \
  > "$work/console.log" 2>&1 &
nspawn=$!
# The container's init: the child of systemd-nspawn that runs systemd (a
# helper child comes and goes before it).
leader=
find_leader() {
  leader=$(pgrep -x -P "$nspawn" systemd)
  leader=${leader%%$'\n'*}
  [ -n "$leader" ] || gone "$nspawn"
}
wait_until 120 find_leader
[ -n "$leader" ] || { tail -20 "$work/console.log"; skip "systemd-nspawn could not boot the root here"; }
inside() { nsenter --target "$leader" --all -- "$@"; }
# systemctl answers once the manager listens; --wait then waits for the boot.
manager_answers() {
  state=$(timeout 300 nsenter --target "$leader" --all -- systemctl is-system-running --wait 2>&1)
  case $state in *"Failed to connect to bus"*) return 1 ;; esac
}
wait_until 300 manager_answers
case $state in
  running | degraded) echo "booted: $state" ;;
  *) tail -20 "$work/console.log"; skip "the container did not finish booting ($state)" ;;
esac
start=$(date +%s%N)

property() { inside systemctl show -P "$1" velquin-daemon.service; }
states() { echo "$(property LoadState) $(property UnitFileState) $(property ActiveState)"; }
tagged() { inside journalctl --quiet --no-pager -t velquin -o cat; }
package_status() { inside dpkg-query -W -f '${Status} ${Version}' velquin-daemon 2>&1; }
# companions: how many processes run the companion (the root has no pgrep).
# A child it has forked but that has not yet exec'd its `sleep` still shows
# the companion's command line: a match whose parent is a match is not
# counted.
companions() {
  inside sh -c 'for process in /proc/[0-9]*; do
      case $(tr "\0" " " < "$process/cmdline" 2>/dev/null) in
        "/bin/sh /usr/bin/velquin daemon "*) echo "${process#/proc/} $(sed -n "s/^PPid:[[:space:]]*//p" "$process/status" 2>/dev/null)" ;;
      esac
    done' | awk '{ parent[$1] = $2 } END { for (pid in parent) if (!(parent[pid] in parent)) n++; print n + 0 }'
}
# wait_for_line PATTERN: until the companion's journal holds a line matching it.
journal_has() { contains "$(tagged)" "$1"; }
wait_for_line() { wait_until 30 journal_has "$1"; }
# wait_for_lines COUNT PATTERN: until it holds at least COUNT such lines.
# journald reads each process's output on its own: a line written before
# the process ended may be stored after systemctl has returned.
journal_counts() { [ "$(grep -Ec -- "$2" <<<"$(tagged)")" -ge "$1" ]; }
wait_for_lines() { wait_until 30 journal_counts "$1" "$2"; }
# account_processes: "PID COMMAND LINE" of each process that runs as the
# account (real, effective or saved uid), as usermod and userdel look for
# them; nothing when there is no such process or account.
account_processes() {
  inside sh -c 'uid=$(id -u velquin 2>/dev/null) || exit 0
    for process in /proc/[0-9]*; do
      set -- $(sed -n "s/^Uid:\t*//p" "$process/status" 2>/dev/null)
      [ "${1:-}" = "$uid" ] || [ "${2:-}" = "$uid" ] || [ "${3:-}" = "$uid" ] || continue
      echo "${process#/proc/} $(tr "\0" " " < "$process/cmdline" 2>/dev/null)"
    done'
}
no_account_processes() { [ -z "$(account_processes)" ]; }
# settle_account: waits until no process runs as the account, which usermod
# and userdel require: a stopped service's processes are ended by signals,
# and each is gone only once the kernel and its parent are done with it.
settle_account() {
  wait_until 60 no_account_processes
  check "processes of the account, before changing it" "$(account_processes)" ""
}

# dpkg_install DEB: dpkg -i of a package copied into the root; `said` holds its
# output, `ours` the lines of the package's own scripts.
dpkg_install() {
  said=$(inside dpkg -i "/root/$1" 2>&1)
  local status=$?
  ours=$(grep '^velquin-daemon: ' <<<"$said")
  return $status
}
# installs WHAT DEB VERSION: the install or upgrade goes through, without a
# word from the package's scripts.
installs() {
  dpkg_install "$2"
  check "$1: status, the package, the package's lines" "$? $(package_status) ${ours:-none}" \
    "0 install ok installed $(literal "$3") none"
}
# As before the first install: no package, account, group or state.
forget_package() {
  inside dpkg --purge velquin-daemon >/dev/null 2>&1
  wait_until 60 no_account_processes
  inside userdel velquin 2>/dev/null
  inside groupdel velquin 2>/dev/null
  inside rm -rf /var/lib/velquin /home/velquin
}
# nothing_installed: what a refused first install leaves.
nothing_installed() {
  check "the package after the refusal" "$(package_status)" "(dpkg-query: no packages found matching velquin-daemon|.* not-installed.*)"
  check "nothing unpacked: unit and launcher present" \
    "$(inside sh -c 'ls /lib/systemd/system/velquin-daemon.service /usr/bin/velquin-daemon 2>/dev/null | wc -l')" 0
  check "unit in systemd, companions running" "$(property LoadState) $(companions)" "not-found 0"
}

row "accounts: a person's login account named velquin"
inside useradd --create-home --uid 1000 --shell /bin/bash --comment "a person" velquin
dpkg_install current.deb
check "dpkg -i refuses: status, the package's line" "$? $ours" \
  "1 velquin-daemon: not installed, nothing changed: the account velquin \(uid 1000, home /home/velquin\) is a person's: its uid is in the range this system gives people \(1000-60000, UID_MIN to UID_MAX in /etc/login.defs\); the service would run as it: rename that account \(usermod --login NEWNAME velquin\) or remove it \(userdel velquin\), and the package will create velquin as a system account, then install velquin-daemon again"
nothing_installed
check "the account as it was" "$(inside getent passwd velquin)" "velquin:x:1000:1000:a person:/home/velquin:/bin/bash"
forget_package

row "accounts: useradd --system velquin"
inside useradd --system velquin
made=$(inside getent passwd velquin)
check "the account: a system uid, Debian's default shell, password locked" \
  "$made $(inside getent shadow velquin | cut -d: -f2)" "velquin:x:9[0-9]{2}:9[0-9]{2}::/home/velquin:/bin/sh !"
installs "install" current.deb "$version"
installs "upgrade" newer.deb "$newer"
installs "reinstall" newer.deb "$newer"
check "the account as it was" "$(inside getent passwd velquin)" "$(literal "$made")"
forget_package

row "accounts: a group velquin with gid 1000, no such account"
inside groupadd --gid 1000 velquin
dpkg_install current.deb
check "dpkg -i refuses: status, the package's line" "$? $ours" \
  "1 velquin-daemon: not installed, nothing changed: the group velquin exists \(gid 1000\) without an account velquin, and systemd-sysusers would give the account uid 1000, a person's uid \(1000-60000, UID_MIN to UID_MAX in /etc/login.defs\); the service would run as it: create the account as a system account in that group \(useradd --system --gid velquin --home-dir /var/lib/velquin --no-create-home --shell /usr/sbin/nologin velquin\), or give the group a system gid \(groupmod --gid\), then install velquin-daemon again"
nothing_installed
check "no account made, the group as it was" "$(inside getent passwd velquin || echo none) $(inside getent group velquin)" \
  "none velquin:x:1000:"
# What the line says to do.
advice=$(sed -n 's/.*create the account as a system account in that group (\([^)]*\)).*/\1/p' <<<"$ours")
read -ra advice <<<"$advice"
[ ${#advice[@]} -eq 0 ] || inside "${advice[@]}"
installs "install after that" current.deb "$version"
check "the account: a system uid in the group" "$(inside getent passwd velquin)" \
  "velquin:x:9[0-9]{2}:1000::/var/lib/velquin:/usr/sbin/nologin"
installs "upgrade" newer.deb "$newer"
forget_package

row "accounts: SYS_UID_MAX 499 in /etc/login.defs"
inside cp /etc/login.defs /root/login.defs
inside sh -c 'echo "SYS_UID_MAX 499" >> /etc/login.defs'
installs "install" current.deb "$version"
check "the account systemd-sysusers made" "$(inside getent passwd velquin)" \
  "velquin:x:[1-9][0-9]{0,2}:[1-9][0-9]{0,2}:velquin daemon:/var/lib/velquin:/usr/sbin/nologin"
installs "upgrade" newer.deb "$newer"
installs "reinstall" newer.deb "$newer"
installs "downgrade" current.deb "$version"
inside cp /root/login.defs /etc/login.defs
forget_package

row "install"
installs "install" current.deb "$version"
account=$(inside getent passwd velquin)
check "the account: a system account, no login" "$account" "velquin:x:[1-9][0-9]{0,2}:[1-9][0-9]{0,2}:velquin daemon:/var/lib/velquin:/usr/sbin/nologin"
check "unit: loaded, disabled, not started" "$(states)" "loaded disabled inactive"
check "companions running" "$(companions)" 0

row "systemctl enable --now"
inside systemctl enable --now velquin-daemon.service 2>/dev/null
check "unit" "$(states)" "loaded enabled active"
main=$(property MainPID)
wait_for_line "with pid $main "
check "companion's first line, tagged velquin" "$(tagged | sed -n 1p)" \
  "companion: started as velquin with pid $main and arguments: daemon"
check "MainPID's program and arguments" "$(inside cat "/proc/$main/cmdline" | tr '\0' ' ')" "/bin/sh /usr/bin/velquin daemon "
check "MainPID's user" "$(inside stat -c %U "/proc/$main")" velquin
check "its folders: owner, group, mode" "$(inside stat -c '%n %U %G %a' /var/lib/velquin /run/velquin | xargs)" \
  "/var/lib/velquin velquin velquin 755 /run/velquin velquin velquin 755"
check "processes still called velquin-daemon" "$(inside sh -c 'grep -lx velquin-daemon /proc/[0-9]*/comm 2>/dev/null | wc -l')" 0
inside systemctl kill --kill-whom=main --signal=HUP velquin-daemon.service
wait_for_line SIGHUP
check "after systemctl kill -s HUP" "$(tagged | grep SIGHUP)" "companion: SIGHUP received"
check "MainPID after SIGHUP" "$(property MainPID) $(property ActiveState)" "$main active"

row "upgrade to $newer while it runs"
installs "upgrade" newer.deb "$newer"
check "NeedDaemonReload" "$(property NeedDaemonReload)" no
check "the new unit's variable" "$(property Environment)" "VELQUIN_PACKAGE_GENERATION=2"
check "unit" "$(states)" "loaded enabled active"
upgraded=$(property MainPID)
wait_for_line "with pid $upgraded "
wait_for_lines 1 'SIGTERM received'
check "restarted: the old companion ended, a new MainPID started" \
  "$(tagged | grep -c 'SIGTERM received') $([ "$upgraded" != "$main" ] && echo new || echo same) $(tagged | grep -c "with pid $upgraded ")" "1 new 1"
check "companions running" "$(companions)" 1

# Each row starts from the state the one before left, going between the two
# versions: a downgrade runs the same scripts as an upgrade.
row "stopped while enabled, then a downgrade and an upgrade"
inside systemctl stop velquin-daemon.service
installs "downgrade" current.deb "$version"
check "unit: the old unit loaded, still enabled, still stopped" "$(states) $(property NeedDaemonReload) $(property Environment)" \
  "loaded enabled inactive no "
installs "upgrade" newer.deb "$newer"
check "unit: the new unit loaded, still enabled, still stopped" "$(states) $(property NeedDaemonReload) $(property Environment)" \
  "loaded enabled inactive no VELQUIN_PACKAGE_GENERATION=2"
check "companions running" "$(companions)" 0

row "stopped and disabled, then a downgrade"
inside systemctl disable velquin-daemon.service 2>/dev/null
installs "downgrade" current.deb "$version"
check "unit: still disabled and stopped" "$(states)" "loaded disabled inactive"
check "companions running" "$(companions)" 0

row "running, not enabled, then an upgrade"
inside systemctl start velquin-daemon.service
running=$(property MainPID)
wait_for_line "with pid $running "
installs "upgrade" newer.deb "$newer"
check "unit: the new unit, restarted, still disabled" "$(states) $(property Environment)" \
  "loaded disabled active VELQUIN_PACKAGE_GENERATION=2"
restarted=$(property MainPID)
# Started once systemd has forked it (Type=simple): the companion runs once
# its line is in the journal.
[ "$restarted" = "$running" ] || wait_for_line "with pid $restarted "
check "a new MainPID, companions running" "$([ "$restarted" != "$running" ] && echo new || echo same) $(companions)" "new 1"

row "reinstall while it runs, the account given a login shell"
inside usermod --shell /bin/bash velquin
running=$(property MainPID)
installs "reinstall" newer.deb "$newer"
check "unit: restarted, active" "$(states) $([ "$(property MainPID)" != "$running" ] && echo new || echo same)" \
  "loaded disabled active new"
check "the account as the administrator left it" "$(inside getent passwd velquin | cut -d: -f1,7)" "velquin:/bin/bash"
inside usermod --shell /usr/sbin/nologin velquin
inside systemctl enable velquin-daemon.service 2>/dev/null
wait_for_line "with pid $(property MainPID) "

row "systemctl stop"
stops=$(grep -c 'SIGTERM received' <<<"$(tagged)")
inside systemctl stop velquin-daemon.service
wait_for_lines "$((stops + 1))" 'SIGTERM received'
check "the companion's last line" "$(tagged | tail -1)" "companion: SIGTERM received, exiting"
check "state, result, status after stop" \
  "$(property ActiveState) $(property Result) $(property ExecMainStatus)" "inactive success 0"
exposure=$(inside env LC_ALL=C.UTF-8 systemd-analyze security --no-pager velquin-daemon.service |
  sed -n 's/^→ Overall exposure level for velquin-daemon.service: //p')
check "systemd-analyze security" "$exposure" "(0\.[0-9]|1\.[0-9]|2\.0) [A-Z]+.*"

row "no companion"
rm "$root/usr/bin/velquin"
# systemctl start returns before the launcher has looked for the companion:
# its status says nothing of the failure, every time. Each start but the
# last is stopped again before systemd restarts it.
statuses=()
for _ in 1 2 3 4 5 6 7 8 9 10; do
  inside systemctl reset-failed velquin-daemon.service
  inside systemctl start velquin-daemon.service 2>/dev/null
  statuses+=($?)
  inside systemctl stop velquin-daemon.service
done
# The launcher's line, status 1, restarts as the unit's policy says, then
# the failed state.
# The starts above count towards the start limit too.
inside systemctl reset-failed velquin-daemon.service
cursor=$(inside journalctl --quiet --no-pager -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
restart_sec=$(property RestartUSec)
burst=$(property StartLimitBurst)
inside systemctl start velquin-daemon.service 2>/dev/null
statuses+=($?)
check "systemctl start without a companion, 11 times: statuses" "${statuses[*]}" "0 0 0 0 0 0 0 0 0 0 0"
unit_failed() { [ "$(inside systemctl is-failed velquin-daemon.service)" = failed ]; }
wait_until 300 unit_failed
start_limit_logged() {
  contains_fixed "$(inside journalctl --quiet --no-pager -u velquin-daemon.service -o cat --after-cursor="$cursor")" \
    'Start request repeated too quickly'
}
wait_until 30 start_limit_logged
# The runs since that start, as systemd itself recorded them (every start
# and restart has an invocation id of its own): their number, the seconds
# from each run's exit to the next start (systemd's own timestamps), then
# the lines the runs wrote under the tag. journald stores a process's output
# when it gets to read it, maybe after systemd has moved on, so the lines
# are told apart by invocation, never by their place in the journal; a late
# line of the starts above is not counted.
final_runs() {
  inside journalctl --no-pager -o json -u velquin-daemon.service --after-cursor="$cursor" >"$work/unit.json"
  inside journalctl --no-pager -o json -t velquin >"$work/tag.json"
  python3 - "$work/unit.json" "$work/tag.json" <<'PY'
import json, sys
unit = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
tag = [json.loads(line) for line in open(sys.argv[2]) if line.strip()]
# systemd's catalogue: a unit started, a unit's process exited.
STARTED, EXITED = "39f53479d3a045ac8e11786248231fbf", "98e322203f7a4ed290d09fe03c09fe15"
def of(kind):
    return [(e["INVOCATION_ID"], int(e["_SOURCE_REALTIME_TIMESTAMP"])) for e in unit
            if e.get("MESSAGE_ID") == kind and e.get("_PID") == "1"]
started, exited = of(STARTED), dict(of(EXITED))
runs = {run for run, _ in started}
gaps = [(start - exited[run]) / 1e6 for (run, _), (_, start) in zip(started, started[1:]) if run in exited]
print(len(started))
print(" ".join("%.1f" % gap for gap in gaps))
for e in tag:
    if e.get("_SYSTEMD_INVOCATION_ID") in runs:
        print(e["MESSAGE"])
PY
}
# Every run's line is in once there are as many lines as runs.
runs_logged() {
  final_runs >"$work/runs" || return 1
  [ "$(tail -n +3 "$work/runs" | wc -l)" -ge "$(head -n 1 "$work/runs")" ]
}
wait_until 30 runs_logged
check "state, result without a companion" "$(property ActiveState) $(property Result)" "failed (exit-code|start-limit-hit)"
check "ExecMainStatus, ExecMainCode (1: exited)" "$(property ExecMainStatus) $(property ExecMainCode)" "1 1"
# Each restart is counted when it is scheduled: the one refused by the
# start limit too.
check "NRestarts (StartLimitBurst=$burst)" "$(property NRestarts)" "$burst"
check "systemd on the start limit" \
  "$(inside journalctl --quiet --no-pager -u velquin-daemon.service -o cat | grep -F 'Start request repeated too quickly')" \
  "velquin-daemon.service: Start request repeated too quickly\."
check "runs started (StartLimitBurst=$burst)" "$(head -n 1 "$work/runs")" "$burst"
check "their lines under the tag, all the launcher's" "$(tail -n +3 "$work/runs" | sort | uniq -c | sed 's/^ *//')" \
  "$burst velquin-daemon: failed to exec velquin: No such file or directory \(os error 2\)"
gaps=$(sed -n 2p "$work/runs")
echo "     RestartSec=$restart_sec; seconds from each failed run's exit to the next start: $gaps"
check "every gap at least RestartSec" "$(echo "$gaps" | tr ' ' '\n' | awk -v r="${restart_sec%s}" '$1 < r - 0.1' | wc -l)" 0

row "remove while it runs"
cp "$work/companion" "$root/usr/bin/velquin"
inside systemctl reset-failed velquin-daemon.service
inside systemctl start velquin-daemon.service
wait_for_line "with pid $(property MainPID) "
check "running before the removal" "$(property ActiveState) $(companions)" "active 1"
inside dpkg -r velquin-daemon > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; echo "FAIL: dpkg -r"; exit 1; }
check "package" "$(package_status)" "deinstall ok config-files $(literal "$newer")"
check "companions running" "$(companions)" 0
check "unit in systemd: load state, active state" "$(property LoadState) $(property ActiveState)" "not-found inactive"
check "the launcher" "$(inside sh -c 'ls /usr/bin/velquin-daemon 2>/dev/null | wc -l')" 0
check "what stays: the account and its state" "$(inside getent passwd velquin | cut -d: -f1,6) $(inside stat -c %U /var/lib/velquin)" \
  "velquin:/var/lib/velquin velquin"

row "purge"
inside dpkg --purge velquin-daemon > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; echo "FAIL: dpkg --purge"; exit 1; }
check "dpkg-query" "$(package_status)" "dpkg-query: no packages found matching velquin-daemon"
check "links under /etc/systemd/system" "$(inside find /etc/systemd/system -name 'velquin-daemon*' | xargs)" ""

row "install again after the purge"
installs "install" current.deb "$version"
check "unit: loaded, disabled, not started" "$(states)" "loaded disabled inactive"
check "companions running" "$(companions)" 0
check "the same account" "$(inside getent passwd velquin)" "$(literal "$account")"

row "the package's account moved into the people's uids, then an upgrade"
settle_account
check "usermod --uid 1500 velquin: status, output" "$(inside usermod --uid 1500 velquin 2>&1; echo " $?")" " 0"
dpkg_install newer.deb
check "dpkg -i goes through: status, the package" "$? $(package_status)" "0 install ok installed $(literal "$newer")"
check "the package's warning" "$ours" \
  "velquin-daemon: warning: the account velquin \(uid 1500, home /var/lib/velquin\) is a person's: its uid is in the range this system gives people \(1000-60000, UID_MIN to UID_MAX in /etc/login.defs\); the service runs as it: rename that account \(usermod --login NEWNAME velquin\) or remove it \(userdel velquin\), and the package will create velquin as a system account"
check "unit: still disabled and stopped" "$(states)" "loaded disabled inactive"

inside systemctl poweroff >/dev/null 2>&1
wait_until 120 gone "$nspawn"
echo "booted rows ran in $(( ($(date +%s%N) - start) / 1000000000 )) s"

row "a root without systemd (chroot)"
plain=$work/plain
cp -a "$plain_cache" "$plain"
cp "$current_deb" "$plain/root/current.deb"
cp /etc/resolv.conf "$plain/etc/resolv.conf"
in_plain() { chroot "$plain" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
check "systemd-sysusers before" "$(in_plain sh -c 'command -v systemd-sysusers || echo none')" none
refusal=$(in_plain dpkg -i /root/current.deb 2>&1)
check "dpkg -i names the missing dependency" \
  "$(grep -m1 -F 'depends on systemd | systemd-standalone-sysusers | systemd-sysusers' <<<"$refusal" | sed 's/^ *//')" \
  "velquin-daemon depends on systemd \| systemd-standalone-sysusers \| systemd-sysusers; however:"
check "no account, package not configured" "$(in_plain getent passwd velquin || echo none) $(chroot "$plain" dpkg-query -W -f '${Status}' velquin-daemon)" \
  "none install ok unpacked"
in_plain dpkg --remove velquin-daemon >/dev/null 2>&1
if in_plain apt-get update -q > "$work/apt.log" 2>&1 &&
   in_plain apt-get install -y -q /root/current.deb >> "$work/apt.log" 2>&1; then
  check "after apt-get install: a provider of systemd-sysusers, the account" \
    "$(in_plain sh -c 'command -v systemd-sysusers') $(in_plain getent passwd velquin | cut -d: -f1,6,7)" \
    "/(usr/)?bin/systemd-sysusers velquin:/var/lib/velquin:/usr/sbin/nologin"
else
  tail -5 "$work/apt.log"
  echo "FAIL apt-get install in the chroot (log above)"
  checks_failed=$((checks_failed + 1))
fi

checks_summary systemd
