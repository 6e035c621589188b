# Front door. `make demo` shows the library on a simulated board; `make test`
# builds and runs every suite (sanitizer build, then the ThreadSanitizer run
# of the concurrency suites).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test test-asan test-tsan demo bench format clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test-asan: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	ctest --preset default

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

test: test-asan test-tsan

demo: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quillbeam
	build/release/tools/quillbeam/quillbeam demo

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	scripts/run-bench build/release

format:
	find include src tests tools bench \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | xargs -0 clang-format -i

clean:
	rm -rf build
