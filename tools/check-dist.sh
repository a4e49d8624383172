#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what `make dist` wrote the way a user meets it:
#   - SHA256SUMS names exactly the five artefacts and `sha256sum -c` passes;
#   - each tarball holds one folder with the launcher, its manual page,
#     README.md and LICENSE, owned by 0/0, dated SOURCE_DATE_EPOCH;
#   - each Linux tarball's launcher, unpacked, is a stripped static ELF
#     program for its architecture, and started next to a companion (x86-64
#     natively, AArch64 under qemu-user) it becomes that companion, in the
#     same process, with `daemon` and its arguments byte for byte, and
#     without one it prints the exact line and exits 1;
#   - the macOS tarball's binary passes tools/check-macos-binary.sh, as
#     `make macos` checks it;
#   - each .deb: its name, version, architecture, a libc6 dependency at the
#     highest C library version its launcher needs, exactly its two files;
#     the arm64 launcher, unpacked, run under qemu-user; the amd64 package
#     installed into this machine with dpkg, run, and removed again (unpacked
#     into a scratch folder instead where installing is not safe: not root,
#     the package already installed, or a velquin in /usr/bin that the
#     installed launcher would start).
# Prints PASS or FAIL per check and exits 1 if any failed.
#
#   tools/check-dist.sh [DIST]      (default: dist)
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
dist=$(cd "${1:-dist}" && pwd)
version=$(sed -n 's/^project(velquin-daemon VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
installed_here=no
cleanup() {
  [ "$installed_here" = yes ] && dpkg -r velquin-daemon >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
passed=0
pass() { echo "PASS $1: $2"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
# check WHAT DETAIL COMMAND...: PASS or FAIL on the command's status.
check() {
  local what=$1 detail=$2
  shift 2
  if "$@"; then pass "$what" "$detail"; else fail "$what" "$detail"; fi
}

x86_64_tar=velquin-daemon-$version-linux-x86_64.tar.gz
aarch64_tar=velquin-daemon-$version-linux-aarch64.tar.gz
macos_tar=velquin-daemon-$version-macos.tar.gz
amd64_deb=velquin-daemon_${version}_amd64.deb
arm64_deb=velquin-daemon_${version}_arm64.deb
artefacts="$x86_64_tar $aarch64_tar $macos_tar $amd64_deb $arm64_deb"

# ---- The checksums -----------------------------------------------------------
listed=$(awk '{print $2}' "$dist/SHA256SUMS" 2>/dev/null | sort | xargs)
check SHA256SUMS "names: $listed" [ "$listed" = "$(echo $artefacts | tr ' ' '\n' | sort | xargs)" ]
present=$(cd "$dist" && ls | sort | xargs)
check dist "holds: $present" [ "$present" = "$(echo $artefacts SHA256SUMS | tr ' ' '\n' | sort | xargs)" ]
verified=$(cd "$dist" && sha256sum -c SHA256SUMS 2>&1)
check "sha256sum -c" "$(echo "$verified" | tr '\n' ';')" \
  [ "$(echo "$verified" | grep -c ': OK$')" = 5 -a "$(echo "$verified" | wc -l)" = 5 ]

# ---- Running a launcher ------------------------------------------------------
# The companion a user might put beside the launcher: a script that records
# its process id, the path it was started from and its arguments (each
# ending in a zero byte, so that every byte counts), and exits 42.
write_companion() {
  cat >"$1" <<'EOF'
#!/bin/sh
echo $$ >"$VELQUIN_CHECK_REPORT.pid"
printf '%s\0' "$0" "$@" >"$VELQUIN_CHECK_REPORT"
exit 42
EOF
  chmod 0755 "$1"
}

# run_launcher LAUNCHER [ARG...]: starts it from a shell that records its own
# pid first, so the pid is the launcher's; sets status, out, err, pid.
run_launcher() {
  rm -f "$work/report" "$work/report.pid" "$work/out" "$work/err"
  env -i PATH="${run_path:-/usr/bin:/bin}" VELQUIN_CHECK_REPORT="$work/report" \
    /bin/sh -c 'echo $$ >"$0"; exec "$@"' "$work/pid" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  pid=$(cat "$work/pid")
}

# check_start TAG LAUNCHER EXPECTED-PATH: the companion at EXPECTED-PATH is
# started in the launcher's process with `daemon` and the arguments.
arguments=(--port 8080 "" "two words" "ünï" "--")
check_start() {
  local tag=$1 launcher=$2 expected=$3
  run_launcher "$launcher" "${arguments[@]}"
  printf '%s\0' "$expected" daemon "${arguments[@]}" >"$work/expected"
  check "$tag start" "status $status (the companion's 42), argv $(tr '\0' '|' <"$work/report" 2>/dev/null)" \
    all_true "[ $status = 42 ]" "cmp -s '$work/expected' '$work/report'"
  check "$tag same process" "launcher pid $pid, companion pid $(cat "$work/report.pid" 2>/dev/null)" \
    [ "$pid" = "$(cat "$work/report.pid" 2>/dev/null)" ]
  check "$tag quiet" "standard output '$out', standard error '$err'" [ -z "$out$err" ]
}
all_true() {
  local condition
  for condition in "$@"; do eval "$condition" || return 1; done
}

# check_failures TAG LAUNCHER: alone in a folder, with nothing on PATH, the
# exact line and status 1; beside a companion it may not execute, the same
# with that companion's path.
check_failures() {
  local tag=$1 launcher=$2
  local alone=$work/alone-$tag noexec=$work/noexec-$tag
  mkdir -p "$alone" "$noexec" "$work/empty"
  cp "$launcher" "$alone/velquin-daemon"
  run_path=$work/empty run_launcher "$alone/velquin-daemon" --port 8080
  local line="velquin-daemon: failed to exec velquin: No such file or directory (os error 2)"
  check "$tag missing companion" "status $status, standard error '$err'" \
    all_true "[ $status = 1 ]" '[ "$err" = "$line" ]' '[ -z "$out" ]'
  cp "$launcher" "$noexec/velquin-daemon"
  write_companion "$noexec/velquin"
  chmod 0644 "$noexec/velquin"
  run_path=$work/empty run_launcher "$noexec/velquin-daemon"
  line="velquin-daemon: failed to exec $noexec/velquin: Permission denied (os error 13)"
  check "$tag companion not executable" "status $status, standard error '$err'" \
    all_true "[ $status = 1 ]" '[ "$err" = "$line" ]' '[ -z "$out" ]'
}

# check_elf TAG BINARY MACHINE INTERPRETER: an ELF executable for MACHINE,
# stripped, with that program interpreter (none: static, and no library).
check_elf() {
  local tag=$1 binary=$2 machine=$3 interpreter=$4
  local got_machine got_interpreter needed symtab
  got_machine=$(readelf -h "$binary" 2>/dev/null | sed -n 's/^ *Machine: *//p')
  got_interpreter=$(readelf -l "$binary" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  needed=$(readelf -d "$binary" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | xargs)
  symtab=$(readelf -S "$binary" 2>/dev/null | grep -c ' \.symtab ')
  check "$tag ELF" "machine '$got_machine', interpreter '${got_interpreter:-none}', needs '${needed:-nothing}', symbol tables $symtab" \
    all_true '[ "$got_machine" = "$machine" ]' '[ "${got_interpreter:-none}" = "$interpreter" ]' \
             '[ "$interpreter" != none ] || [ -z "$needed" ]' '[ "$symtab" = 0 ]'
}

# ---- The tarballs ------------------------------------------------------------
# check_tarball TAG FILE: unpacks it into $work/TAG and checks its entries.
check_tarball() {
  local tag=$1 file=$2 name=${2%.tar.gz}
  local listing expected
  listing=$(python3 - "$dist/$file" <<'EOF'
import sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as archive:
    for entry in archive.getmembers():
        print(f"{entry.name} {entry.mode:04o} {entry.uid}/{entry.gid} {entry.uname or '-'}/{entry.gname or '-'} {entry.mtime}")
EOF
  )
  # Owner and group by number only, no names: unpacked as root, the files
  # are root's.
  local owner="0/0 -/-"
  expected="$name 0755 $owner $epoch
$name/LICENSE 0644 $owner $epoch
$name/README.md 0644 $owner $epoch
$name/velquin-daemon 0755 $owner $epoch
$name/velquin-daemon.1 0644 $owner $epoch"
  check "$tag entries" "$(echo "$listing" | tr '\n' ';')" [ "$listing" = "$expected" ]
  mkdir -p "$work/$tag"
  tar -xzf "$dist/$file" -C "$work/$tag"
  local unpacked=$work/$tag/$name
  check "$tag README and LICENSE" "as in the sources" \
    all_true "cmp -s '$unpacked/README.md' '$repo/README.md'" "cmp -s '$unpacked/LICENSE' '$repo/LICENSE'"
  local title
  title=$(grep -m1 '^\.TH ' "$unpacked/velquin-daemon.1")
  check "$tag manual page" "$title" grep -q "^\.TH VELQUIN-DAEMON 1 .* \"velquin-daemon $version\"" "$unpacked/velquin-daemon.1"
}

for pair in "x86_64:Advanced Micro Devices X86-64" aarch64:AArch64; do
  arch=${pair%%:*}
  file=velquin-daemon-$version-linux-$arch.tar.gz
  tag=linux-$arch
  [ -f "$dist/$file" ] || { fail "$tag" "no $file"; continue; }
  check_tarball "$tag" "$file"
  bin=$work/$tag/${file%.tar.gz}
  check_elf "$tag" "$bin/velquin-daemon" "${pair#*:}" none
  write_companion "$bin/velquin"
  check_start "$tag" "$bin/velquin-daemon" "$bin/velquin"
  check_failures "$tag" "$bin/velquin-daemon"
done

if [ -f "$dist/$macos_tar" ]; then
  check_tarball macos "$macos_tar"
  report=$(tools/check-macos-binary.sh "$work/macos/${macos_tar%.tar.gz}/velquin-daemon" 2>&1)
  verdict=$?
  check "macos binary" "tools/check-macos-binary.sh: $(echo "$report" | tr '\n' ';')" [ $verdict = 0 ]
else
  fail macos "no $macos_tar"
fi

# ---- The packages ------------------------------------------------------------
# check_deb ARCH MACHINE INTERPRETER: fields, files, dependency, the launcher.
check_deb() {
  local arch=$1 machine=$2 interpreter=$3
  local deb=$dist/velquin-daemon_${version}_$arch.deb tag=deb-$arch
  [ -f "$deb" ] || { fail "$tag" "no $(basename "$deb")"; return; }
  local fields
  fields=$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')
  check "$tag fields" "$fields" [ "$fields" = "Package: velquin-daemon Version: $version Architecture: $arch " ]
  local files
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
  check "$tag files" "$(echo "$files" | tr '\n' ';')" [ "$files" = "-rwxr-xr-x root/root ./usr/bin/velquin-daemon
-rw-r--r-- root/root ./usr/lib/systemd/system/velquin-daemon.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/velquin-daemon.conf
-rw-r--r-- root/root ./usr/share/doc/velquin-daemon/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/velquin-daemon/copyright
-rw-r--r-- root/root ./usr/share/doc/velquin-daemon/examples/org.velquin.daemon.plist
-rw-r--r-- root/root ./usr/share/man/man1/velquin-daemon.1.gz" ]
  local root=$work/$tag
  dpkg-deb -x "$deb" "$root"
  check_elf "$tag" "$root/usr/bin/velquin-daemon" "$machine" "$interpreter"
  # The package must ask for the C library its launcher was linked against:
  # at least the newest symbol version the launcher needs, which is what
  # dpkg-shlibdeps gives from libc6's own symbol list.
  local depends newest
  depends=$(dpkg-deb -f "$deb" Depends)
  newest=$(readelf -V "$root/usr/bin/velquin-daemon" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/.*GLIBC_//' | sort -V | tail -1)
  check "$tag depends" "'$depends', newest C library symbol version needed: ${newest:-none}" \
    [ -n "$newest" -a "$depends" = "libc6 (>= $newest)" ]
}
check_deb amd64 "Advanced Micro Devices X86-64" /lib64/ld-linux-x86-64.so.2
check_deb arm64 AArch64 /lib/ld-linux-aarch64.so.1

# The arm64 launcher from its package, under qemu-user (with libc6:arm64).
if [ -x "$work/deb-arm64/usr/bin/velquin-daemon" ]; then
  write_companion "$work/deb-arm64/usr/bin/velquin"
  check_start deb-arm64 "$work/deb-arm64/usr/bin/velquin-daemon" "$work/deb-arm64/usr/bin/velquin"
  check_failures deb-arm64 "$work/deb-arm64/usr/bin/velquin-daemon"
fi

# The amd64 package as a user installs it.
if [ -f "$dist/$amd64_deb" ]; then
  reason=""
  [ "$(id -u)" = 0 ] || reason="not root"
  dpkg -s velquin-daemon >/dev/null 2>&1 && reason="velquin-daemon is installed on this machine already"
  [ -e /usr/bin/velquin ] && reason="/usr/bin/velquin exists, which the installed launcher would start"
  if [ -z "$reason" ]; then
    installed_here=yes
    dpkg -i "$dist/$amd64_deb" >"$work/dpkg.log" 2>&1
    check "deb-amd64 install" "dpkg -i: $(tail -1 "$work/dpkg.log")" \
      all_true '[ "$(dpkg-query -W -f "\${Status} \${Version}" velquin-daemon)" = "install ok installed $version" ]'
    root=""
  else
    echo "NOTE deb-amd64: unpacked into a scratch folder, not installed: $reason"
    root=$work/deb-amd64
  fi
  launcher=$root/usr/bin/velquin-daemon
  # Found on PATH by its name, as a service file would start it, with no
  # companion beside it: the companion found on PATH. Then through a link,
  # next to which it looks for its companion.
  mkdir -p "$work/on-path" "$work/linked"
  write_companion "$work/on-path/velquin"
  run_path=$work/on-path:$root/usr/bin:/usr/bin:/bin
  found=$(PATH=$run_path command -v velquin-daemon)
  run_launcher velquin-daemon --port 8080
  run_path=""
  printf '%s\0' "$work/on-path/velquin" daemon --port 8080 >"$work/expected"
  check "deb-amd64 installed start" "$found from PATH: status $status, companion $(tr '\0' '|' <"$work/report" 2>/dev/null)" \
    all_true "[ '$found' = '$launcher' ]" "[ $status = 42 ]" "cmp -s '$work/expected' '$work/report'"
  ln -s "$launcher" "$work/linked/velquin-daemon"
  write_companion "$work/linked/velquin"
  check_start deb-amd64-link "$work/linked/velquin-daemon" "$work/linked/velquin"
  check_failures deb-amd64 "$launcher"
  page=$root/usr/share/man/man1/velquin-daemon.1.gz
  [ -z "$root" ] && command -v man >/dev/null && page=$(man -w velquin-daemon 2>/dev/null)
  check "deb-amd64 manual page" "$page: $(zcat "$page" 2>/dev/null | grep -m1 '^\.TH ')" \
    all_true "zcat '$page' | grep -q '^\.TH VELQUIN-DAEMON 1 .* \"velquin-daemon $version\"'"
  if [ -z "$root" ]; then
    dpkg -r velquin-daemon >"$work/dpkg.log" 2>&1
    installed_here=no
    check "deb-amd64 remove" "dpkg -r: $(tail -1 "$work/dpkg.log")" \
      all_true '! dpkg-query -W -f "\${Status}" velquin-daemon 2>/dev/null | grep -q "ok installed"' \
               '[ ! -e /usr/bin/velquin-daemon ]' '[ ! -e /usr/share/man/man1/velquin-daemon.1.gz ]'
  fi
fi

echo "dist checked: $passed passed, $failed failed"
[ $failed -eq 0 ]
