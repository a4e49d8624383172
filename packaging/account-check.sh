# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The account rule of both packages, in POSIX sh: whether the account
# velquin that the package is about to use (or create) may run the service.
# Everything after this first paragraph goes, as it is, into the Debian
# package's preinst (packaging/debian/rules puts it where
# packaging/debian/velquin-daemon.preinst.in says #ACCOUNT_CHECK#) and into
# the RPM package's %pre (packaging/rpm/velquin-daemon.spec, where it is a
# source of its own). Each package then calls check_account with its phase.
# The ranges are Debian Policy's; Fedora's login.defs gives people the same
# uids (1000 to 60000), and where /etc/adduser.conf is missing its defaults
# hold. tests/check_account_rule.sh runs both packages' scripts against
# made-up account databases.

# check_account PHASE: PHASE is "install" for the first install of the
# package (it may refuse, exit status 1), anything else for an upgrade or a
# reinstall (a warning at most). What counts is the uid, as Debian decides
# who is a person (Debian Policy 9.2.2): the uids useradd gives people
# (UID_MIN to UID_MAX of /etc/login.defs), those adduser gives them
# (FIRST_UID to LAST_UID of /etc/adduser.conf), 1000 to 60000 and 1000 to
# 59999 when unset, and 65536 to 4294967293, which Policy leaves to people's
# accounts made elsewhere (a directory service). Every other uid is a
# system account's: 1 to 999 (Debian's static and dynamic system ranges,
# whatever SYS_UID_MAX says; systemd-sysusers allocates from there too),
# 60001 to 64999 and nobody's 65534. A system account may have a login shell
# (useradd --system gives /bin/sh): the shell decides nothing. Root's uid 0
# is refused too: the service would have every right.
check_account() {
  # account_setting FILE KEY DEFAULT: the last number set for KEY in FILE
  # ("KEY NUMBER" in login.defs, "KEY=NUMBER" in adduser.conf).
  account_setting() {
    found=$(sed -n "s/^[[:space:]]*$2[[:space:]]*[[:space:]=][[:space:]]*\"\{0,1\}\([0-9]\{1,\}\).*/\1/p" "$1" 2>/dev/null | tail -n 1)
    echo "${found:-$3}"
  }
  # people_range ID: succeeds when ID lies in a range of people's uids, and
  # then names that range in $range.
  people_range() {
    low=$(account_setting /etc/login.defs UID_MIN 1000)
    high=$(account_setting /etc/login.defs UID_MAX 60000)
    range="$low-$high, UID_MIN to UID_MAX in /etc/login.defs"
    [ "$1" -ge "$low" ] && [ "$1" -le "$high" ] && return 0
    low=$(account_setting /etc/adduser.conf FIRST_UID 1000)
    high=$(account_setting /etc/adduser.conf LAST_UID 59999)
    range="$low-$high, FIRST_UID to LAST_UID in /etc/adduser.conf"
    [ "$1" -ge "$low" ] && [ "$1" -le "$high" ] && return 0
    range="65536-4294967293, the uids Debian leaves to people's accounts"
    [ "$1" -ge 65536 ] && [ "$1" -le 4294967293 ]
  }

  if entry=$(getent passwd velquin); then
    uid=$(echo "$entry" | cut -d: -f3)
    home=$(echo "$entry" | cut -d: -f6)
    if [ "$uid" = 0 ]; then
      reason="the account velquin has uid 0, root's, with every right"
    elif people_range "$uid"; then
      reason="the account velquin (uid $uid, home $home) is a person's: its uid is in the range this system gives people ($range)"
    else
      return 0
    fi
    advice="rename that account (usermod --login NEWNAME velquin) or remove it (userdel velquin), and the package will create velquin as a system account"
  elif entry=$(getent group velquin); then
    gid=$(echo "$entry" | cut -d: -f3)
    # systemd-sysusers gives the new account its group's number as uid
    # when that uid is free, whatever the range; otherwise a system uid.
    if getent passwd "$gid" >/dev/null || ! people_range "$gid"; then
      return 0
    fi
    reason="the group velquin exists (gid $gid) without an account velquin, and systemd-sysusers would give the account uid $gid, a person's uid ($range)"
    advice="create the account as a system account in that group (useradd --system --gid velquin --home-dir /var/lib/velquin --no-create-home --shell /usr/sbin/nologin velquin), or give the group a system gid (groupmod --gid)"
  else
    return 0
  fi

  if [ "$1" = install ]; then
    echo "velquin-daemon: not installed, nothing changed: $reason; the service would run as it: $advice, then install velquin-daemon again" >&2
    exit 1
  fi
  echo "velquin-daemon: warning: $reason; the service runs as it: $advice" >&2
}
