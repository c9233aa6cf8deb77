# Front door: every target installs what is missing, then drives CMake.
.PHONY: run test bench fuzz format demo deps build-dev build-release clean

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

# Lays out every C++ file by .clang-format.
format:
	@bash scripts/install-deps format
	@git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i

clean:
	rm -rf build

# A living network on this machine: control plane, relay, traffic, a verified
# stake (through a local Solana stand-in) and a reward epoch; Ctrl-C stops it.
demo: build-release
	@bash scripts/demo
