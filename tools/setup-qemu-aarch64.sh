#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes this (Debian, x86-64) machine run AArch64 Linux programs, as the
# AArch64 tests need: Debian's cross compiler, the AArch64 C and C++ run-time
# libraries (multiarch, so that /lib/ld-linux-aarch64.so.1 exists), and
# qemu-user registered with binfmt_misc, so that the kernel starts AArch64
# programs through it, exec by exec. Needs root; does nothing that is done.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null || need+=(qemu-user-static)
[ -e /lib/ld-linux-aarch64.so.1 ] || need+=(libc6:arm64)
[ -e /usr/lib/aarch64-linux-gnu/libstdc++.so.6 ] || need+=(libstdc++6:arm64)
if [ ${#need[@]} -gt 0 ]; then
  foreign=$(dpkg --print-foreign-architectures)
  grep -qx arm64 <<<"$foreign" || dpkg --add-architecture arm64
  apt-get -o DPkg::Lock::Timeout=1200 update -q
  apt-get -o DPkg::Lock::Timeout=1200 install -y -q "${need[@]}"
fi

binfmt=/proc/sys/fs/binfmt_misc
[ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt
if [ ! -e $binfmt/qemu-aarch64 ]; then
  # ELF, 64-bit, little-endian, executable or shared object, machine AArch64.
  # F: the interpreter is opened now, so it works in any mount namespace;
  # P: argument 0 is passed on as the program was given it.
  magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-aarch64:M::$magic:$mask:/usr/libexec/qemu-binfmt/aarch64-binfmt-P:FP" > $binfmt/register
fi
grep -qx enabled $binfmt/qemu-aarch64
qemu=$(qemu-aarch64-static --version)
echo "AArch64 programs run here through ${qemu%%$'\n'*}"
