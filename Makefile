# Kestrane build entry points. Each target installs the Debian packages it needs first.
.PHONY: deps build check test fuzz crash demo bench bench-smoke clean

JOBS ?= 2
# How long `make fuzz` runs each fuzz target, in seconds.
FUZZ_SECONDS ?= 60
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

deps:
	@scripts/install-deps

build/release/build.ninja:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release

build/check/build.ninja:
	cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Check

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

check: deps build/check/build.ninja
	cmake --build build/check -j $(JOBS)

test: check
	cd build/check && ctest --output-on-failure -j $(JOBS) --timeout 600

# The libFuzzer targets of tests/fuzz, built with clang in a tree of their own, each run for
# FUZZ_SECONDS.
build/fuzz/build.ninja:
	cmake -S . -B build/fuzz -G Ninja -DKESTRANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	tests/fuzz/run build/fuzz $(FUZZ_SECONDS)

# The crash harness of tests/crash: the test build's program (which holds the kill points),
# killed at each point in turn and run again; CRASH_JOBS points at once, CRASH_ARGS more options
# of the harness ("--every 2" for every second point and the first of each kind).
CRASH_JOBS ?= 2
CRASH_ARGS ?=
crash: check
	cmake --build build/check -j $(JOBS) --target crash_harness
	KESTRANE_BUILD_DIR=$(CURDIR)/build/check build/check/tests/crash/crash_harness --jobs $(CRASH_JOBS) $(CRASH_ARGS)

demo: build
	scripts/demo

bench: build
	bench/run

# Every benchmark and peer comparison once, on small inputs, in a few minutes: CI's check that
# they all still build and run. It builds only the programs they run.
bench-smoke: deps build/release/build.ninja
	JOBS=$(JOBS) bench/run smoke

clean:
	rm -rf build
