# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The account rule of both packages, in POSIX sh: whether the account
# velquin that the package is about to use (or create) may run the service.
# Everything after this first paragraph goes, as it is, into the Debian
# package's preinst (packaging/debian/rules puts it where
# packaging/debian/velquin-daemon.preinst.in says #ACCOUNT_CHECK#) and into
# the RPM package's %pre (packaging/rpm/velquin-daemon.spec, where it is a
# source of its own). Each package then calls check_account with its phase
# and its package manager. The ranges are Debian Policy's; Fedora's
# login.defs gives people the same uids (1000 to 60000), and where
# /etc/adduser.conf is missing its defaults hold. tests/check_account_rule.sh
# runs both packages' scripts against made-up account databases.

# check_account PHASE MANAGER: PHASE is "install" for the first install of
# the package (it may refuse, exit status 1), anything else for an upgrade
# or a reinstall (a warning at most); MANAGER, dpkg or rpm, says what a
# refusal leaves behind.
#
# Which system: the one the package goes into. dpkg --root with
# --force-script-chrootless (mmdebstrap --mode=chrootless) runs this on the
# host with DPKG_ROOT naming the target, where the postinst's
# systemd-sysusers --root makes the account: then the accounts and groups
# are the target's /etc/passwd and /etc/group files, read as
# systemd-sysusers reads them (the target's NSS cannot be asked from here),
# its login.defs and adduser.conf the settings, and the advice names the
# target. Otherwise (DPKG_ROOT empty or unset, as in a plain install or a
# chrooted dpkg --root) getent answers, so that a directory service's
# accounts count too.
#
# The package's own account is never a person's, whatever the ranges say:
# systemd-sysusers allocates from 999 down even when UID_MIN is lower, and
# the package would otherwise refuse, or warn about, the account it made.
# It is the account as the package's sysusers.d line makes it, every field
# of it: comment "velquin daemon", home /var/lib/velquin, shell
# /usr/sbin/nologin or /sbin/nologin, primary group the group velquin, and a
# uid from 1 to 999 (where systemd-sysusers, and useradd --system for the
# RPM, allocate). Moved out of that range, or changed in any other field, it
# is judged like any other account.
#
# Any other account is judged by its uid, as Debian decides who is a person
# (Debian Policy 9.2.2): the uids useradd gives people (UID_MIN to UID_MAX
# of /etc/login.defs), those adduser gives them (FIRST_UID to LAST_UID of
# /etc/adduser.conf), 1000 to 60000 and 1000 to 59999 when unset, and 65536
# to 4294967293, which Policy leaves to people's accounts made elsewhere (a
# directory service). Every other uid is a system account's: 1 to 999
# (Debian's static and dynamic system ranges, whatever SYS_UID_MAX says;
# systemd-sysusers allocates from there too), 60001 to 64999 and nobody's
# 65534. A system account may have a login shell (useradd --system gives
# /bin/sh): the shell decides nothing. Root's uid 0 is refused too, even in
# the package's own account: the service would have every right.
#
# The advice names usermod, userdel and groupmod only where they can act:
# on an account or group in /etc/passwd or /etc/group; one that comes from a
# directory service is to be changed there.
check_account() {
  account_root=${DPKG_ROOT:-}
  account_etc=${DPKG_ROOT:-}/etc
  account_tool_root=${account_root:+--root $account_root }

  # account_entry DATABASE KEY: the entry of KEY (a name, or a number as
  # getent takes it) in passwd or group.
  account_entry() {
    if [ -z "$account_root" ]; then
      getent "$1" "$2"
      return
    fi
    awk -F: -v key="$2" '(key ~ /^[0-9]+$/ ? $3 == key : $1 == key) { print; found = 1; exit }
      END { exit !found }' "$account_etc/$1" 2>/dev/null
  }
  # in_file DATABASE: velquin has a line of its own in that file, where the
  # account tools change it.
  in_file() {
    grep -q '^velquin:' "$account_etc/$1" 2>/dev/null
  }
  # account_setting FILE KEY DEFAULT: the last number set for KEY in FILE
  # ("KEY NUMBER" in login.defs, "KEY=NUMBER" in adduser.conf).
  account_setting() {
    found=$(sed -n "s/^[[:space:]]*$2[[:space:]]*[[:space:]=][[:space:]]*\"\{0,1\}\([0-9]\{1,\}\).*/\1/p" "$1" 2>/dev/null | tail -n 1)
    echo "${found:-$3}"
  }
  # people_range ID: succeeds when ID lies in a range of people's uids, and
  # then names that range in $range.
  people_range() {
    low=$(account_setting "$account_etc/login.defs" UID_MIN 1000)
    high=$(account_setting "$account_etc/login.defs" UID_MAX 60000)
    range="$low-$high, UID_MIN to UID_MAX in $account_etc/login.defs"
    [ "$1" -ge "$low" ] && [ "$1" -le "$high" ] && return 0
    low=$(account_setting "$account_etc/adduser.conf" FIRST_UID 1000)
    high=$(account_setting "$account_etc/adduser.conf" LAST_UID 59999)
    range="$low-$high, FIRST_UID to LAST_UID in $account_etc/adduser.conf"
    [ "$1" -ge "$low" ] && [ "$1" -le "$high" ] && return 0
    range="65536-4294967293, the uids Debian leaves to people's accounts"
    [ "$1" -ge 65536 ] && [ "$1" -le 4294967293 ]
  }
  # own_account ENTRY: ENTRY is the account as the package's sysusers.d
  # line makes it.
  own_account() {
    own_gid=$(account_entry group velquin | cut -d: -f3)
    own_uid=$(printf '%s\n' "$1" | cut -d: -f3)
    [ -n "$own_gid" ] && [ "$own_uid" -ge 1 ] && [ "$own_uid" -le 999 ] || return 1
    case $(printf '%s\n' "$1" | cut -d: -f4-) in
      "$own_gid:velquin daemon:/var/lib/velquin:/usr/sbin/nologin" | "$own_gid:velquin daemon:/var/lib/velquin:/sbin/nologin") ;;
      *) return 1 ;;
    esac
  }

  if entry=$(account_entry passwd velquin); then
    uid=$(printf '%s\n' "$entry" | cut -d: -f3)
    home=$(printf '%s\n' "$entry" | cut -d: -f6)
    if [ "$uid" = 0 ]; then
      reason="the account velquin has uid 0, root's, with every right"
    elif own_account "$entry"; then
      return 0
    elif people_range "$uid"; then
      reason="the account velquin (uid $uid, home $home) is a person's: its uid is in the range this system gives people ($range)"
    else
      return 0
    fi
    if [ -n "$account_root" ] || in_file passwd; then
      advice="rename that account (usermod ${account_tool_root}--login NEWNAME velquin) or remove it (userdel ${account_tool_root}velquin), and the package will create velquin as a system account"
    else
      advice="rename or remove that account in the directory service it comes from (it is not in /etc/passwd), and the package will create velquin as a system account"
    fi
  elif entry=$(account_entry group velquin); then
    gid=$(printf '%s\n' "$entry" | cut -d: -f3)
    # systemd-sysusers gives the new account its group's number as uid
    # when that uid is free, whatever the range; otherwise a system uid.
    if account_entry passwd "$gid" >/dev/null || ! people_range "$gid"; then
      return 0
    fi
    reason="the group velquin exists (gid $gid) without an account velquin, and systemd-sysusers would give the account uid $gid, a person's uid ($range)"
    advice="create the account as a system account in that group (useradd ${account_tool_root}--system --gid velquin --home-dir /var/lib/velquin --no-create-home --shell /usr/sbin/nologin velquin), or give the group a system gid"
    if [ -n "$account_root" ] || in_file group; then
      advice="$advice (groupmod ${account_tool_root}--gid)"
    else
      advice="$advice in the directory service it comes from (it is not in /etc/group)"
    fi
  else
    return 0
  fi

  if [ "$1" = install ]; then
    # The preinst and %pre run before any file is unpacked and before the
    # account is made; apt, though, unpacks the run's other packages first
    # and configures none of them once one fails.
    if [ "${2:-}" = rpm ]; then
      left="It made no account and installed no file."
    elif [ -n "$account_root" ]; then
      left="It made no account and unpacked no file; packages unpacked with it in the same run stay unconfigured until it is installed or they are configured (dpkg --root=$account_root --force-script-chrootless --configure --pending)."
    else
      left="It made no account and unpacked no file; packages unpacked with it in the same run stay unconfigured until it is installed or they are configured (dpkg --configure --pending)."
    fi
    echo "velquin-daemon: not installed: $reason; the service would run as it: $advice, then install velquin-daemon again. $left" >&2
    exit 1
  fi
  echo "velquin-daemon: warning: $reason; the service runs as it: $advice" >&2
}
