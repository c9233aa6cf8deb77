# Front door: every target installs what is missing, then drives CMake.
.PHONY: run test bench deps build-dev build-release clean

deps:
	@bash scripts/install-deps

build-dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

run: build-release
	./build/release/vorl help

test: build-dev
	@ctest --preset dev

bench: build-release
	@bash scripts/install-deps bench
	@bash scripts/bench

clean:
	rm -rf build
