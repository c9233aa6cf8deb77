# Front door: every target installs what is missing, then drives CMake.
.PHONY: run test bench fuzz deps build-dev build-release clean

deps:
	@bash scripts/install-deps

build-dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

run: build-release
	./build/release/vorl control run

test: build-dev
	@ctest --preset dev

bench: build-release
	@bash scripts/install-deps bench
	@bash scripts/bench

# Every fuzz target for FUZZ_SECONDS each (clang + libFuzzer build in build/fuzz).
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz

clean:
	rm -rf build
