#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project the ways distributions build it, each with its tests:
#   - the Debian package with link-time optimisation
#     (DEB_BUILD_MAINT_OPTIONS="hardening=+all optimize=+lto"), then blhc on
#     its build log and lintian --pedantic on its .changes;
#   - the Debian package without optimisation (DEB_BUILD_OPTIONS=noopt);
#   - the RPM package with rpmbuild from the source release, with Fedora's
#     compiler and linker flags (LTO, _FORTIFY_SOURCE=3 through -Wp, ...),
#     its %check running the tests, Fedora's macros that Debian's rpm lacks
#     loaded from tools/fedora-rpm-macros; its scriptlets and what it
#     provides shown, then rpmlint on the binary and source packages
#     (packaging/rpm/rpmlint.toml leaves out what a distribution's build
#     system adds: signature, Packager, Group).
# Prints each tool's whole output and ctest's counts of each package build;
# fails on a failed build or test, on any blhc line, on a lintian error or
# warning, and on an rpmlint error or warning.
#
#   tools/check-distro-builds.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
failed() { echo "FAIL: $*"; status=1; }

# ctest_summary OUT: what the tests of the package build in OUT did, as
# ctest counted them, and the tests that did not run.
ctest_summary() {
  echo "---- ctest in the package build"
  grep -E '^[0-9]+% tests passed|\(Skipped\)$|\(Not Run\)$|\(Disabled\)$' "$1/build-deb-$(dpkg --print-architecture).log" ||
    echo "(no ctest summary: the tests did not run)"
}

echo "==== Debian, LTO"
if DEB_BUILD_MAINT_OPTIONS="hardening=+all optimize=+lto" tools/build-deb.sh "$work/lto"; then
  # The test programs and the probe are compiled without an explicit -fPIE
  # (the compiler's default makes them position-independent all the same,
  # and none of them is shipped), and one test copy of the launcher is
  # linked at a fixed address on purpose: blhc reads the launcher's lines
  # only.
  echo "---- blhc --all (the shipped launcher's lines)"
  if blhc --all --ignore-line '.*/tests/(probe|unit|program|fault)/.*|.*-o (unit_tests|program_tests|velquin-probe) .*|.*velquin-daemon-fixed-address.*' \
       "$work/lto/build-deb-$(dpkg --print-architecture).log"; then
    echo "(blhc: nothing)"
  else
    failed "blhc"
  fi
  grep -q -- '-flto=auto' "$work/lto/build-deb-$(dpkg --print-architecture).log" || failed "no -flto=auto in the build log"
  ctest_summary "$work/lto"
  echo "---- lintian --pedantic"
  tools/check-lintian.sh "$work/lto" || failed "lintian"
else
  failed "the Debian package with LTO"
fi
echo "==== Debian, noopt"
DEB_BUILD_OPTIONS=noopt tools/build-deb.sh "$work/noopt" || failed "the Debian package with noopt"
grep -q -- ' -O0 ' "$work/noopt/build-deb-$(dpkg --print-architecture).log" || failed "no -O0 in the noopt build log"
grep -E '^\S*(launcher_is_hardened|launcher_imports_within_budget)|\*\*\*Skipped|SKIPPED: ' \
  "$work/noopt/build-deb-$(dpkg --print-architecture).log" | sed 's/^/  /' | sort -u
ctest_summary "$work/noopt"

echo "==== RPM, Fedora's flags"
tarball=$(tools/make-source-tarball.sh "$work/rpm/SOURCES")
# The RPM recipe's other sources, beside the release as Fedora keeps them, taken
# from it: the sysusers.d file and the account rule, which %pre reads.
tar -xzf "$tarball" -C "$work/rpm/SOURCES" --transform='s,.*/,,' \
  "$(basename "$tarball" .tar.gz)/doc/examples/velquin-daemon.sysusers" \
  "$(basename "$tarball" .tar.gz)/packaging/account-check.sh" || failed "the RPM recipe's sources from the release"
# Fedora's optflags and build_ldflags for x86-64 (redhat-rpm-config), less
# its GCC driver configuration files, which only Fedora has.
fedora_optflags="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -fasynchronous-unwind-tables -fstack-clash-protection -fno-omit-frame-pointer"
case $(uname -m) in x86_64) fedora_optflags="$fedora_optflags -m64 -mtune=generic -fcf-protection -mno-omit-leaf-frame-pointer" ;; esac
fedora_ldflags="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -flto=auto -Wl,--build-id=sha1"
# The build dependencies are Debian packages here, which rpm cannot see:
# --nodeps. rpmbuild exports LANG=C, as on Fedora. JOBS as everywhere.
# Fedora's macros that Debian's rpm lacks (%cmake, %systemd_post,
# %sysusers_create_compat, ...) come from tools/fedora-rpm-macros, for this
# build only.
if rpmbuild -ta --nodeps --load tools/fedora-rpm-macros --define "_velquin_tools $PWD/tools" \
     --define "_topdir $work/rpm" --define "optflags $fedora_optflags" \
     --define "build_ldflags $fedora_ldflags" --define "_smp_build_ncpus ${JOBS:-2}" \
     "$tarball" > "$work/rpmbuild.log" 2>&1; then
  grep -E '^(Wrote|[0-9]+% tests passed|Total Test time)|\(Skipped\)$' "$work/rpmbuild.log"
  package=$(find "$work/rpm/RPMS" -name 'velquin-daemon-[0-9]*.rpm')
  echo "---- rpm -qp --scripts"
  rpm -qp --scripts "$package"
  echo "---- rpm -qp --provides"
  rpm -qp --provides "$package"
  echo "---- rpmlint"
  mapfile -t rpms < <(find "$work/rpm/RPMS" "$work/rpm/SRPMS" -name '*.rpm' | sort)
  report=$(rpmlint -c packaging/rpm/rpmlint.toml "${rpms[@]}" 2>&1)
  echo "$report"
  contains "$report" '^ *[0-9]+ packages and [0-9]+ specfiles checked; 0 errors, 0 warnings' ||
    failed "rpmlint found errors or warnings"
else
  tail -60 "$work/rpmbuild.log"
  failed "rpmbuild"
fi
[ $status -eq 0 ] && echo "distribution builds: all built and tested; blhc, lintian and rpmlint as above"
exit $status
