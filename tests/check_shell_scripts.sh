#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs shellcheck over every shell script of the project: the CI's entry point
# and stage list's helpers, the tools, the tests, the demo, the examples and
# the maintainer script. Any finding fails; each is printed. So does a
# script that says how it is run (#!) but cannot be.
#
#   check_shell_scripts.sh SOURCE-FOLDER
set -uo pipefail
cd "$1" || exit 1
scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh | ./.ci/run | ./.ci/install) scripts+=("$file") ;;
    *)
      first=
      IFS= read -r first <"$file"
      [[ $first =~ ^#!((/usr/bin/env\ |/bin/)(ba)?sh|/sbin/openrc-run) ]] && scripts+=("$file")
      ;;
  esac
done < <(find . -type d \( -name '.git' -o -name 'build*' -o -name dist -o -name node_modules -o -name '.cache' \) -prune \
           -o -type f \( -path './.ci/*' -o -path './tools/*' -o -path './tests/*' -o -path './demo/*' \
                         -o -path './doc/examples/*' -o -path './packaging/*' \) -print0)
[ ${#scripts[@]} -gt 0 ] || { echo "no shell scripts found under $PWD"; exit 1; }
# A script of ours with a #! line is run by its path (the stage list, the
# Makefile and the other scripts do), which fails without its execute bit;
# the examples' and packaging's scripts get their modes when installed. In a
# git checkout the mode that counts is the committed one, which a clone gets.
status=0
unrunnable=()
for file in "${scripts[@]}"; do
  case $file in ./doc/examples/* | ./packaging/*) continue ;; esac
  first=
  IFS= read -r first <"$file"
  [[ $first == '#!'* ]] || continue
  mode=$(git ls-files -s -- "$file" 2>/dev/null | cut -d' ' -f1)
  if [ -n "$mode" ]; then
    [ "$mode" = 100755 ] || unrunnable+=("$file")
  else
    [ -x "$file" ] || unrunnable+=("$file")
  fi
done
if [ ${#unrunnable[@]} -gt 0 ]; then
  echo "scripts with a #! line that are not executable: ${unrunnable[*]}"
  status=1
fi
findings=$(shellcheck --external-sources --source-path=SCRIPTDIR --format=gcc "${scripts[@]}")
count=$(grep -c . <<<"$findings")
[ -n "$findings" ] || count=0
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p') over ${#scripts[@]} scripts: $count findings"
[ "$count" -eq 0 ] || { echo "$findings"; status=1; }
exit $status
