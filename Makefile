# Front door. `make demo` shows the library on a simulated board; `make test`
# builds and runs every suite (sanitizer build, then the ThreadSanitizer run
# of the concurrency suites, then the Windows DLL's suites under Wine).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The Windows suites are part of `make test` once switched on: QB_WINDOWS=1,
# or the file cmake/windows-enabled (QB_WINDOWS=0 turns them off again).
# `make test-windows` runs them whatever the switch says.
QB_WINDOWS ?= $(if $(wildcard cmake/windows-enabled),1,0)
WINDOWS_TOOLS = i686-w64-mingw32-g++-posix wine wineboot wineserver

.PHONY: all deps build test test-asan test-tsan test-windows demo bench format clean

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

test-windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows

# The Windows toolchain is looked for when this step runs, after deps has
# installed it; without it the Linux suites alone run.
test: test-asan test-tsan
ifeq ($(QB_WINDOWS),1)
	@missing=; for t in $(WINDOWS_TOOLS); do command -v $$t >/dev/null || missing="$$missing $$t"; done; \
	if [ -n "$$missing" ]; then echo "test: no Windows suites, missing:$$missing"; \
	else $(MAKE) --no-print-directory test-windows; fi
endif

demo: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quillbeam
	build/release/tools/quillbeam/quillbeam demo

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench_all
	scripts/run-bench build/release

format:
	find include src tests tools bench \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | xargs -0 clang-format -i

clean:
	rm -rf build
