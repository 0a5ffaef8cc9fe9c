# Kestrane build entry points. Each target installs the Debian packages it needs first.
.PHONY: deps build check test demo bench clean

JOBS ?= 2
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

demo: build
	scripts/demo

bench: build
	bench/run

clean:
	rm -rf build
