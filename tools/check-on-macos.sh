#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first run on a Mac, in one command: builds the launcher natively (one
# universal binary), runs the tests, then checks by itself what only a
# running Mac can show, on each slice this Mac can run (x86-64 under
# Rosetta where it is installed):
#   - the companion's path for a relative, a symlinked and a PATH start
#     (macOS makes a relative start absolute before the launcher runs);
#   - a stack overflow ends in the two-line report and SIGABRT;
#   - a backtrace names the launcher's functions;
#   - the thread id in a fatal report;
#   - closed standard descriptors reach the companion reopened.
# It ends with one summary to paste into an issue, and exits 1 if any check
# failed.
#
# Needs Xcode's command-line tools and CMake; the tests also need GoogleTest
# (`brew install googletest`), else they are skipped with that message.
# On Linux it does the same with the native build, so that CI runs every part
# of it that is not Mac-specific; --no-tests leaves out the test run there
# (CI's tests stage has run them on the same build).
#
#   tools/check-on-macos.sh [--no-tests] [build-folder]      (default: build-check)
#
# JOBS: how many compilers and tests at once (default: every processor).
#
# Written for the bash 3.2 that macOS ships.
set -u
cd "$(dirname "$0")/.." || exit 1
run_tests=yes
if [ "${1:-}" = --no-tests ]; then
  run_tests=no
  shift
fi
build=${1:-build-check}
os=$(uname -s)
jobs=${JOBS:-$( (sysctl -n hw.ncpu || nproc) 2>/dev/null || echo 2)}
log=$build/check-on-macos.log
mkdir -p "$build"
: >"$log"

passed=0
failed=0
skipped=0
summary=""
record() {  # record PASS|FAIL|SKIP what detail
  summary="$summary$1 $2: $3
"
  case $1 in
    PASS) passed=$((passed + 1)) ;;
    FAIL) failed=$((failed + 1)) ;;
    *) skipped=$((skipped + 1)) ;;
  esac
  echo "$1 $2: $3"
}
# The same on a condition: check "what" "detail" test-command...
check() {
  what=$1
  detail=$2
  shift 2
  if "$@"; then record PASS "$what" "$detail"; else record FAIL "$what" "$detail"; fi
}
run() { "$@" >>"$log" 2>&1; }
# True when every argument is "yes": for checks with more than one condition.
all_yes() {
  for answer in "$@"; do [ "$answer" = yes ] || return 1; done
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }

# configure ARGUMENTS...: cmake's configure step, with Ninja where it is.
configure() {
  if command -v ninja >/dev/null 2>&1; then cmake -G Ninja "$@"; else cmake "$@"; fi
}

# ---- Build and test ----------------------------------------------------------
gtest_prefix=""
tests=ON
if [ "$os" = Darwin ]; then
  if command -v brew >/dev/null 2>&1 && brew --prefix googletest >/dev/null 2>&1 &&
     [ -d "$(brew --prefix googletest)/lib" ]; then
    gtest_prefix=$(brew --prefix googletest)
  else
    tests=OFF
  fi
  # The tests build for this Mac's own architecture (Homebrew's GoogleTest
  # has no other); the launcher under check is universal.
  if run configure -S . -B "$build/native" -DVELQUIN_TESTS=$tests "-DCMAKE_PREFIX_PATH=$gtest_prefix" &&
     run cmake --build "$build/native" -j"$jobs" &&
     run configure -S . -B "$build/universal" -DVELQUIN_TESTS=OFF "-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64" &&
     run cmake --build "$build/universal" -j"$jobs" --target all velquin-probe; then
    record PASS build "$(lipo -archs "$build/universal/velquin-daemon" 2>/dev/null), $(cc --version | head -1)"
  else
    record FAIL build "see $log"
  fi
  launcher=$build/universal/velquin-daemon
  probe=$build/universal/velquin-probe
  tested=$build/native
  c++ -dynamiclib -arch arm64 -arch x86_64 -O0 -o "$build/overflow-on-exec.dylib" tests/fault/overflow_on_exec.cpp >>"$log" 2>&1
  overflow_library=$build/overflow-on-exec.dylib
  preload=DYLD_INSERT_LIBRARIES
else
  if run configure -S . -B "$build" && run cmake --build "$build" -j"$jobs" --target all velquin-probe; then
    record PASS build "$(uname -m), $(c++ --version | head -1)"
  else
    record FAIL build "see $log"
  fi
  launcher=$build/velquin-daemon
  probe=$build/velquin-probe
  tested=$build
  c++ -shared -fPIC -O0 -o "$build/overflow-on-exec.so" tests/fault/overflow_on_exec.cpp >>"$log" 2>&1
  overflow_library=$build/overflow-on-exec.so
  preload=LD_PRELOAD
fi

if [ "$run_tests" = no ]; then
  record SKIP tests "left out (--no-tests): the tests stage runs them"
elif [ "$tests" = OFF ]; then
  record SKIP tests "GoogleTest is not installed (brew install googletest), so the unit and whole-program tests were not built"
elif [ -f "$tested/CTestTestfile.cmake" ]; then
  ctest --test-dir "$tested" -j"$jobs" --output-on-failure >"$build/ctest.log" 2>&1
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of" "$build/ctest.log" | tail -1)
  total=$(sed -n 's/.* out of \([0-9]*\).*/\1/p' <<<"$line")
  if grep -q " 0 tests failed" <<<"$line"; then
    record PASS tests "all $total passed (ctest)"
  else
    record FAIL tests "${line:-ctest did not finish}; failures in $build/ctest.log:$(grep -E '^ *[0-9]+ - ' "$build/ctest.log" | head -20 | sed 's/^ */ /' | tr '\n' ';')"
  fi
fi

if [ ! -x "$launcher" ] || [ ! -x "$probe" ]; then
  record FAIL checks "nothing to check: the build did not finish (see $log)"
fi

# ---- The checks, per slice ---------------------------------------------------
# The slices this machine runs: on a Mac each architecture it can execute,
# thinned out of the universal binary; elsewhere the native build.
slices=""
if [ "$os" = Darwin ]; then
  if [ "$(sysctl -n hw.optional.arm64 2>/dev/null)" = 1 ]; then
    slices="arm64"
    if arch -x86_64 /usr/bin/true 2>/dev/null; then
      slices="$slices x86_64"
    else
      record SKIP "x86_64 slice" "Rosetta is not installed (softwareupdate --install-rosetta)"
    fi
  else
    slices="x86_64"
    record SKIP "arm64 slice" "an Intel Mac cannot run it"
  fi
else
  slices=$(uname -m)
fi

# The directory a Mac records for a relative start: the working directory
# with its links resolved (from macOS 12; before, as getcwd gives it, which
# is the same here).
recorded_directory() { (cd "$1" && pwd -P); }

# argv[0] as the companion reports it.
reported_argv0() { sed -n 's/^argv\[0\] = "\(.*\)" ([0-9]* bytes.*$/\1/p' "$1"; }

check_slice() {
  slice=$1
  # macOS's TMPDIR ends in "/"; the launcher would drop the doubled slash.
  temporary=${TMPDIR:-/tmp}
  tree=$(mktemp -d "${temporary%/}/velquin-check.XXXXXX")
  mkdir -p "$tree/bin" "$tree/links" "$tree/work"
  if [ "$os" = Darwin ]; then
    lipo "$launcher" -thin "$slice" -output "$tree/bin/velquin-daemon" 2>>"$log" || cp "$launcher" "$tree/bin/velquin-daemon"
  else
    cp "$launcher" "$tree/bin/velquin-daemon"
  fi
  cp "$probe" "$tree/bin/velquin"
  ln -s ../bin/velquin-daemon "$tree/links/velquin-daemon"
  cp "$probe" "$tree/links/velquin"
  report=$tree/report
  tag="[$slice]"
  clean_path=/usr/bin:/bin

  # Own path: what the companion is started as.
  expected="bin/velquin"
  [ "$os" = Darwin ] && expected="$(recorded_directory "$tree")/bin/velquin"
  got=$(cd "$tree" && PATH=$clean_path VELQUIN_PROBE_REPORT="$report" bin/velquin-daemon >/dev/null 2>&1 && reported_argv0 "$report")
  check "$tag relative start" "bin/velquin-daemon from the tree gives \"$got\", expected \"$expected\"" [ "$got" = "$expected" ]

  rm -f "$report"
  expected="$tree/links/velquin"
  got=$(PATH=$clean_path VELQUIN_PROBE_REPORT="$report" "$tree/links/velquin-daemon" >/dev/null 2>&1 && reported_argv0 "$report")
  check "$tag symlinked start" "a link beside its own companion gives \"$got\", expected \"$expected\"" [ "$got" = "$expected" ]

  rm -f "$report"
  expected="$tree/bin/velquin"
  got=$(cd "$tree/work" && PATH="$tree/bin:$clean_path" VELQUIN_PROBE_REPORT="$report" velquin-daemon >/dev/null 2>&1 &&
        reported_argv0 "$report")
  check "$tag PATH start" "found on PATH gives \"$got\", expected \"$expected\"" [ "$got" = "$expected" ]

  # Closed standard descriptors reach the companion reopened on /dev/null.
  rm -f "$report"
  (PATH=$clean_path VELQUIN_PROBE_REPORT="$report" "$tree/bin/velquin-daemon" <&- >&- 2>&-)
  reopened=$(grep -c '^fd [012]: open on /dev/null, read-write, inheritable$' "$report" 2>/dev/null)
  check "$tag closed descriptors" "$reopened of 3 reopened on /dev/null, read-write" [ "${reopened:-0}" = 3 ]

  # A fatal report: thread line with the id, message, and a named backtrace.
  # The shell's pid becomes the launcher's: on Linux the main thread's id is
  # the pid; macOS gives its own thread ids.
  bad=$(printf '\377')
  # (In a subshell that waits: its "Aborted" line goes nowhere.)
  (sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$tree/pid" env PATH=$clean_path VELQUIN_BACKTRACE=1 \
    "$tree/bin/velquin-daemon" "$bad" 2>"$tree/stderr"; exit $?) 2>/dev/null
  status=$?
  pid=$(cat "$tree/pid")
  id=$(sed -n "2s/^thread 'main' (\([0-9]*\)) panicked at src\/launcher\/command.cpp:[0-9]*:[0-9]*:$/\1/p" "$tree/stderr")
  if [ "$os" = Darwin ]; then
    check "$tag thread id" "fatal report names thread 'main' ($id)" all_yes "$(yes_if [ -n "$id" ])" "$(yes_if [ "$id" != 0 ])"
  else
    check "$tag thread id" "fatal report names thread 'main' ($id), the launcher's pid $pid" [ "$id" = "$pid" ]
  fi
  check "$tag fatal report" "ended with status $status (SIGABRT: 134)" [ "$status" = 134 ]
  frames=$(grep -cE '^  [0-9]+: ' "$tree/stderr")
  named=$(grep -E '^  [0-9]+: (velquin::run_launcher|main)\+0x[0-9a-f]+ \(' "$tree/stderr" | sed 's/+.*//; s/^ *[0-9]*: //' | tr '\n' ' ')
  check "$tag backtrace" "$frames frames, names seen: ${named:-none}" [ "$named" = "velquin::run_launcher main " ]

  # A stack overflow: the two-line report, then SIGABRT.
  if [ -f "$overflow_library" ]; then
    (env PATH=$clean_path "$preload=$PWD/$overflow_library" "$tree/bin/velquin-daemon" 2>"$tree/stderr"; exit $?) 2>/dev/null
    status=$?
    got=$(sed "s/^thread 'main' ([0-9]*) has/thread 'main' (ID) has/" "$tree/stderr")
    expected=$(printf "\nthread 'main' (ID) has overflowed its stack\nfatal runtime error: stack overflow, aborting")
    check "$tag stack overflow" "status $status (SIGABRT: 134), report: $(tr '\n' '|' <"$tree/stderr")" \
      all_yes "$(yes_if [ "$status" = 134 ])" "$(yes_if [ "$got" = "$expected" ])"
  else
    record FAIL "$tag stack overflow" "the overflow library did not build (see $log)"
  fi
  rm -rf "$tree"
}

if [ -x "$launcher" ] && [ -x "$probe" ]; then
  for slice in $slices; do check_slice "$slice"; done
fi

# ---- Summary -----------------------------------------------------------------
if [ "$os" = Darwin ]; then
  system="macOS $(sw_vers -productVersion) ($(sw_vers -buildVersion)), $(uname -m)"
else
  system="$(uname -sr), $(uname -m)"
fi
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
echo
echo "velquin-daemon check on $system, commit $commit"
printf '%s' "$summary"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
