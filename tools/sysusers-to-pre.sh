#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Turns sysusers.d files into the shell lines that create their accounts
# with groupadd and useradd, as Fedora's %sysusers_create_compat does in a
# package's %pre (its sysusers.generate-pre.sh): a group first, then the
# account in it, each only when it does not exist yet, and never failing
# the scriptlet. Only the lines the project's files use are known: u and g,
# with "-" or a number as id. Used by tools/fedora-rpm-macros, for the CI's
# RPM build on a machine without Fedora's macros.
#
#   tools/sysusers-to-pre.sh FILE...
set -euo pipefail

# quote TEXT: TEXT as one single-quoted shell word.
quote() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

group() {
  local name=$1 id=$2
  if [ "$id" = - ]; then
    echo "getent group $(quote "$name") >/dev/null || groupadd -r $(quote "$name") || :"
  else
    echo "getent group $(quote "$name") >/dev/null || groupadd -f -g $(quote "$id") -r $(quote "$name") || :"
  fi
}

user() {
  local name=$1 id=$2 description=$3 home=$4 shell=$5
  [ "$description" != - ] || description=
  [ -n "$home" ] && [ "$home" != - ] || home=/
  [ -n "$shell" ] && [ "$shell" != - ] || shell=/usr/sbin/nologin
  local options
  options="-r -g $(quote "$name") -d $(quote "$home") -s $(quote "$shell") -c $(quote "$description")"
  if [ "$id" = - ]; then
    echo "getent passwd $(quote "$name") >/dev/null || useradd $options $(quote "$name") || :"
  else
    echo "if ! getent passwd $(quote "$name") >/dev/null; then"
    echo "    if ! getent passwd $(quote "$id") >/dev/null; then"
    echo "        useradd $options -u $(quote "$id") $(quote "$name") || :"
    echo "    else"
    echo "        useradd $options $(quote "$name") || :"
    echo "    fi"
    echo "fi"
  fi
}

for file in "$@"; do
  # Each line's fields as systemd-sysusers splits them: blanks between,
  # double quotes around one that holds blanks.
  while IFS= read -r line; do
    case $line in '' | '#'*) continue ;; esac
    fields=()
    while [[ $line =~ ^[[:space:]]*(\"([^\"]*)\"|([^[:space:]]+))(.*)$ ]]; do
      fields+=("${BASH_REMATCH[2]}${BASH_REMATCH[3]}")
      line=${BASH_REMATCH[4]}
    done
    case ${fields[0]} in
      u)
        group "${fields[1]}" "${fields[2]:--}"
        user "${fields[1]}" "${fields[2]:--}" "${fields[3]:--}" "${fields[4]:--}" "${fields[5]:--}"
        ;;
      g) group "${fields[1]}" "${fields[2]:--}" ;;
      *) echo "$file: sysusers.d line of type '${fields[0]}' not handled here: $line" >&2; exit 1 ;;
    esac
  done <"$file"
done
