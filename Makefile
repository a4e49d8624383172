# Thin convenience layer over CMake. `make demo` shows the launcher at work;
# `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DVELQUIN_WERROR=ON
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build demo test bench sanitize fuzz macos clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target velquin-daemon velquin-probe
	sh demo/run.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure

# Start-up cost against the simplest possible launcher (not a test).
bench: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target velquin-daemon bench-reference bench-companion bench-timer
	python3 bench/run.py --build $(BUILD) $(BENCH_FLAGS)

# The unit and whole-program tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Tests that preload the fault library into the
# launcher are left out: it replaces malloc, which the sanitizer must own.
sanitize:
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DVELQUIN_SANITIZE=ON
	cmake --build $(BUILD)-asan -j$(JOBS)
	ctest --test-dir $(BUILD)-asan -j$(JOBS) --output-on-failure \
	  -E '^(failure_|allocation_sweep|stack_guard_overflow|stack_guard_faults)'

# Each libFuzzer target for FUZZ_SECONDS (clang); crashes land in $(BUILD)-fuzz.
FUZZ_SECONDS ?= 30
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz $(GENERATOR) -DVELQUIN_FUZZ=ON -DVELQUIN_TESTS=OFF
	cmake --build $(BUILD)-fuzz -j$(JOBS)
	set -e; cd $(BUILD)-fuzz; for target in directory_part utf8 quote; do \
	  mkdir -p corpus/$$target; \
	  ./fuzz/$${target}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 corpus/$$target \
	    > $$target.log 2>&1 || { tail -40 $$target.log; echo "$$target: fuzzing found a failure"; exit 1; }; \
	  echo "$$target: $$(grep -E '^stat::number_of_executed_units' $$target.log | cut -d: -f4 | tr -d ' ') runs, no failure"; \
	done

# The macOS launcher, cross-built with Zig (installed into ~/.cache/velquin).
macos:
	tools/build-macos.sh $(BUILD)-macos

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-macos
