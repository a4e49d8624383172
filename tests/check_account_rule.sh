#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The account rule (packaging/account-check.sh) as both packages run it,
# against made-up account databases: the Debian preinst as
# packaging/debian/rules makes it, with dpkg's arguments for a first
# install, a reinstall and an upgrade, and the RPM %pre as rpmspec expands
# it (with tools/fedora-rpm-macros), with rpm's 1 and 2. Nothing here reads
# or changes this machine's accounts: getent, groupadd and useradd are
# stand-ins on PATH that read the fixture's passwd and group and record what
# they were asked, and the scripts read the fixture's login.defs and
# adduser.conf in place of /etc's. The package's autopkgtest under a booted
# systemd (packaging/debian/tests/systemd) runs the real thing.
#
#   check_account_rule.sh SOURCE-FOLDER
set -uo pipefail
source_dir=$(cd "$1" && pwd)
. "$source_dir/tools/lib.sh"
for tool in make dpkg-architecture dpkg-parsechangelog rpmspec; do
  command -v "$tool" >/dev/null || skip "no $tool (Debian: make, dpkg-dev, rpm)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixture=$work/fixture

# ---- The two packages' scripts -------------------------------------------------
mkdir -p "$work/deb"
cp -r "$source_dir/packaging" "$work/deb/packaging"
cp -r "$source_dir/packaging/debian" "$work/deb/debian"
(cd "$work/deb" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -f debian/rules debian/velquin-daemon.preinst) >"$work/make.log" 2>&1 ||
  { cat "$work/make.log"; echo "FAIL: debian/rules made no preinst"; exit 1; }
mkdir -p "$work/sources"
cp "$source_dir/doc/examples/velquin-daemon.sysusers" "$source_dir/packaging/account-check.sh" "$work/sources/"
rpmspec -P --load "$source_dir/tools/fedora-rpm-macros" --define "_velquin_tools $source_dir/tools" \
  --define "_sourcedir $work/sources" "$source_dir/packaging/rpm/velquin-daemon.spec" >"$work/spec" 2>&1 ||
  { cat "$work/spec"; echo "FAIL: rpmspec cannot read the RPM recipe"; exit 1; }
sed -n '/^%pre$/,/^%post$/p' "$work/spec" | sed '1d;$d' >"$work/rpm-pre"
# Both read the fixture's settings files in place of /etc's.
for script in deb/debian/velquin-daemon.preinst rpm-pre; do
  sed -e "s|/etc/login.defs|$fixture/login.defs|g" -e "s|/etc/adduser.conf|$fixture/adduser.conf|g" \
    "$work/$script" >"$work/$(basename "$script").run"
done
check_equal "the rule is in both scripts" \
  "$(grep -c '^check_account() {$' "$work/velquin-daemon.preinst.run" "$work/rpm-pre.run" | xargs)" \
  "$work/velquin-daemon.preinst.run:1 $work/rpm-pre.run:1"

# ---- Stand-ins for the account tools -------------------------------------------
mkdir "$work/bin"
cat >"$work/bin/getent" <<'EOF'
#!/bin/sh
# getent DATABASE KEY: the fixture's line whose name or number is KEY;
# status 2 when there is none, as getent's.
awk -F: -v key="$2" '$1 == key || $3 == key { print; found = 1; exit } END { exit !found }' \
  "$VELQUIN_FIXTURE/$1" || exit 2
EOF
for tool in useradd groupadd; do
  printf '#!/bin/sh\necho "%s $*" >>"$VELQUIN_FIXTURE/calls"\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin/"*

# set_up PASSWD GROUP [LOGIN.DEFS [ADDUSER.CONF]]: a fixture with these
# lines (each "|"-separated); without the settings files, their defaults.
set_up() {
  rm -rf "$fixture"
  mkdir "$fixture"
  tr '|' '\n' <<<"root:x:0:0:root:/root:/bin/bash|$1" >"$fixture/passwd"
  tr '|' '\n' <<<"root:x:0:|$2" >"$fixture/group"
  [ -z "${3:-}" ] || tr '|' '\n' <<<"$3" >"$fixture/login.defs"
  [ -z "${4:-}" ] || tr '|' '\n' <<<"$4" >"$fixture/adduser.conf"
  : >"$fixture/calls"
}

# run PACKAGE ARGUMENT...: the package's script with those arguments; sets
# status, err (standard error, the fixture's folder named /etc again) and
# calls (the account tools it ran).
run() {
  local script=$1
  shift
  case $script in deb) script=velquin-daemon.preinst.run ;; rpm) script=rpm-pre.run ;; esac
  err=$(env PATH="$work/bin:$PATH" VELQUIN_FIXTURE="$fixture" sh "$work/$script" "$@" 2>&1 >/dev/null)
  status=$?
  err=${err//$fixture/\/etc}
  calls=$(cat "$fixture/calls")
  : >"$fixture/calls"
}

refused() {
  echo "velquin-daemon: not installed, nothing changed: $1; the service would run as it: $2, then install velquin-daemon again"
}
warned() {
  echo "velquin-daemon: warning: $1; the service runs as it: $2"
}
rename="rename that account (usermod --login NEWNAME velquin) or remove it (userdel velquin), and the package will create velquin as a system account"
make_system="create the account as a system account in that group (useradd --system --gid velquin --home-dir /var/lib/velquin --no-create-home --shell /usr/sbin/nologin velquin), or give the group a system gid (groupmod --gid)"
created="groupadd -r velquin
useradd -r -g velquin -d /var/lib/velquin -s /usr/sbin/nologin -c velquin daemon velquin"

# check_row NAME REASON ADVICE [CREATED]: runs both packages' scripts in
# every phase on the fixture set up: with no REASON all go through
# silently; else the first install stops with the refusal and the others
# go through with the warning. The RPM %pre then makes the account from
# the sysusers.d file (CREATED, the calls it makes), the Debian preinst
# never (its postinst does).
check_row() {
  local name=$1 reason=$2 advice=$3 made=${4:-} first later
  if [ -n "$reason" ]; then
    first="1|$(refused "$reason" "$advice")|"
    later="0|$(warned "$reason" "$advice")"
  else
    first="0||$made"
    later="0|"
  fi
  run deb install
  check_equal "$name: deb first install (preinst install)" "$status|$err|$calls" "${first%|*}|"
  run deb install 0.1.0
  check_equal "$name: deb reinstall (preinst install 0.1.0)" "$status|$err|$calls" "$later|"
  run deb upgrade 0.1.0
  check_equal "$name: deb upgrade (preinst upgrade 0.1.0)" "$status|$err|$calls" "$later|"
  run rpm 1
  check_equal "$name: rpm first install (%pre 1)" "$status|$err|$calls" "$first"
  run rpm 2
  check_equal "$name: rpm upgrade (%pre 2)" "$status|$err|$calls" "$later|$made"
}

set_up "" ""
check_row "no account, no group" "" "" "$created"

set_up "velquin:x:1000:1000:a person:/home/velquin:/bin/bash" "velquin:x:1000:"
check_row "a person's account (uid 1000)" \
  "the account velquin (uid 1000, home /home/velquin) is a person's: its uid is in the range this system gives people (1000-60000, UID_MIN to UID_MAX in /etc/login.defs)" \
  "$rename"

set_up "velquin:x:70000:70000:ldap:/home/velquin:/bin/bash" "velquin:x:70000:"
check_row "a directory's account (uid 70000)" \
  "the account velquin (uid 70000, home /home/velquin) is a person's: its uid is in the range this system gives people (65536-4294967293, the uids Debian leaves to people's accounts)" \
  "$rename"

set_up "velquin:x:0:0::/root:/bin/sh" "velquin:x:0:"
check_row "root's uid" "the account velquin has uid 0, root's, with every right" "$rename"

set_up "velquin:x:999:999:velquin daemon:/var/lib/velquin:/bin/sh" "velquin:x:999:"
check_row "a system account with a login shell (uid 999)" "" ""

set_up "velquin:x:65534:65534::/nonexistent:/usr/sbin/nologin" "velquin:x:65534:"
check_row "nobody's uid (65534)" "" ""

set_up "velquin:x:1500:1500::/home/velquin:/bin/bash" "velquin:x:1500:" "UID_MIN 2000|UID_MAX   3000"
check_row "uid 1500, login.defs from 2000, adduser.conf missing" \
  "the account velquin (uid 1500, home /home/velquin) is a person's: its uid is in the range this system gives people (1000-59999, FIRST_UID to LAST_UID in /etc/adduser.conf)" \
  "$rename"

set_up "velquin:x:1500:1500::/home/velquin:/bin/bash" "velquin:x:1500:" "UID_MIN 2000|UID_MAX   3000" \
  "FIRST_UID=4000|FIRST_UID=5000|LAST_UID=\"6000\""
check_row "uid 1500, login.defs from 2000, adduser.conf from 5000 (its last setting)" "" ""

set_up "" "velquin:x:1000:"
check_row "a group velquin with a person's gid, no account" \
  "the group velquin exists (gid 1000) without an account velquin, and systemd-sysusers would give the account uid 1000, a person's uid (1000-60000, UID_MIN to UID_MAX in /etc/login.defs)" \
  "$make_system" \
  "useradd -r -g velquin -d /var/lib/velquin -s /usr/sbin/nologin -c velquin daemon velquin"

set_up "someone:x:1000:1000::/home/someone:/bin/bash" "velquin:x:1000:"
check_row "a group velquin whose gid another account has as uid" "" "" \
  "useradd -r -g velquin -d /var/lib/velquin -s /usr/sbin/nologin -c velquin daemon velquin"

set_up "" "velquin:x:500:"
check_row "a group velquin with a system gid" "" "" \
  "useradd -r -g velquin -d /var/lib/velquin -s /usr/sbin/nologin -c velquin daemon velquin"

checks_summary "the account rule in both packages"
