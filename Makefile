# Front door. `make demo` shows the library on a simulated board; `make test`
# checks the formatting and the lint (clang-tidy and the lock contracts),
# then builds and runs every suite (sanitizer build, then the ThreadSanitizer
# run of the concurrency suites, then the Windows DLL's suites under Wine).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The Windows suites are part of `make test` once switched on: QB_WINDOWS=1,
# or the file cmake/windows-enabled (QB_WINDOWS=0 turns them off again).
# `make test-windows` runs them whatever the switch says.
QB_WINDOWS ?= $(if $(wildcard cmake/windows-enabled),1,0)

.PHONY: all deps deps-build deps-test build test test-asan test-tsan test-windows \
	test-windows-suites demo bench bench-windows package package-windows install library fuzz fuzz-coverage format \
	format-check lint clean help

# Each target installs the package groups it uses (scripts/install-deps);
# `make deps` installs every group.
DEPS = scripts/install-deps
# `make test` needs the build group. The groups of its other suites (vm,
# fuzz, python, panel, and windows when QB_WINDOWS is on) are optional there:
# one that cannot be installed (not root) is skipped with a one-line notice,
# and its suites are configured out (QB_TEST_VM, QB_TEST_FUZZ, QB_TEST_PYTHON,
# QB_TEST_PANEL).
TEST_GROUPS = vm fuzz python panel
TEST_ARGS = build/test-groups.args

all: build

deps: ## install every package group (scripts/install-deps)
	@$(DEPS) build windows vm fuzz python panel

deps-build:
	@$(DEPS) build

deps-test:
	@$(DEPS) build
	@mkdir -p build; args=; for g in $(TEST_GROUPS); do \
	  rc=0; $(DEPS) --optional $$g || rc=$$?; \
	  flag=QB_TEST_$$(echo $$g | tr a-z A-Z); \
	  case $$rc in 0) args="$$args -D$$flag=ON";; 3) args="$$args -D$$flag=OFF";; *) exit $$rc;; esac; \
	done; echo "$$args" > $(TEST_ARGS)

build: deps-build ## the Debug build with sanitizers (build/default)
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test-asan: deps-test
	cmake --preset default $$(cat $(TEST_ARGS))
	cmake --build --preset default -j $(JOBS)
	ctest --preset default

test-tsan: deps-test
	cmake --preset tsan $$(cat $(TEST_ARGS))
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

test-windows: ## the 32-bit and 64-bit DLLs and their suites under Wine
	@$(DEPS) build windows
	@$(MAKE) --no-print-directory test-windows-suites

# The 64-bit build first: the 32-bit one's install takes in its tree.
test-windows-suites:
	cmake --preset windows64
	cmake --build --preset windows64 -j $(JOBS)
	ctest --preset windows64
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows

# Without root and without Wine, the Linux suites still run and one line
# says why the Windows ones did not.
test: format-check lint test-asan test-tsan ## every suite: lint, sanitizers, ThreadSanitizer, Windows under Wine when on
ifeq ($(QB_WINDOWS),1)
	@rc=0; $(DEPS) --optional windows || rc=$$?; \
	if [ $$rc -eq 0 ]; then $(MAKE) --no-print-directory test-windows-suites; \
	elif [ $$rc -ne 3 ]; then exit $$rc; fi
endif

demo: deps-build ## build the tool and run it on a simulated board
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quillbeam
	build/release/tools/quillbeam/quillbeam demo

bench: deps-build ## the benchmarks and their table (docs/performance.md)
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench_all
	scripts/run-bench build/release

# The same figures for the 32-bit DLL, under Wine: reported, not judged,
# since Wine's timing is not Windows'.
bench-windows: ## the 32-bit and 64-bit DLLs' benchmark under Wine
	@$(DEPS) build windows
	cmake --preset windows-release
	cmake --build --preset windows-release -j $(JOBS) --target bench_all
	scripts/run-bench --windows build/windows-release
	cmake --preset windows64-release
	cmake --build --preset windows64-release -j $(JOBS) --target bench_all
	scripts/run-bench --windows build/windows64-release

# Both DLLs, each with its import library and .def, the tool for each and
# the headers, in build/windows/quillbeam-dil-VERSION-windows.zip.
package-windows: ## the Windows ZIP with the 32-bit and 64-bit DLLs
	@$(DEPS) build windows
	cmake --preset windows64
	cmake --build --preset windows64 -j $(JOBS)
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	cd build/windows && cpack
	@ls build/windows/*.zip

# The Debian packages, for the prefix /usr, split as Debian splits a library:
# libquillbeam-dil2 (the library), libquillbeam-dil-dev (headers, .pc, the
# CMake package, api.md, examples), quillbeam-tools (the tool, its manual
# page and completion, the udev rule and the group quillbeam).
package: deps-build ## the Debian packages in build/package
	cmake -S . -B build/package -G Ninja -C cmake/package-cache.cmake
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB
	@ls build/package/*.deb

# The library, its headers, quillbeam_dil.pc, the CMake package and the tool,
# built in release without suites, benchmarks or examples (build/install),
# installed under PREFIX. `make library` builds the library alone.
PREFIX ?= /usr/local
INSTALL_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF \
	-DQB_BUILD_EXAMPLES=OFF
install: deps-build ## build and install under PREFIX (default /usr/local)
	cmake -S . -B build/install $(INSTALL_ARGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build/install -j $(JOBS)
	cmake --install build/install

library: deps-build ## the library alone, no tool, suites or benchmarks (build/library)
	cmake -S . -B build/library $(INSTALL_ARGS) -DQB_BUILD_TOOLS=OFF
	cmake --build build/library -j $(JOBS)

# The export fuzzer (clang 14's libFuzzer, ASan and UBSan): FUZZ_WORKERS
# processes for FUZZ_SECONDS each, from the checked-in seeds into a working
# corpus under build/fuzz. An input that finds a fault lands in
# build/fuzz/artifacts; add it to tests/fuzz/corpus with its fix. Without
# the right to raise priorities every boost's raise is refused at once,
# which is much faster than renicing twice per call. tests/fuzz/lsan.supp
# says which allocation the leak check cannot see while its thread runs.
FUZZ_WORKERS ?= 2
FUZZ_SECONDS ?= 600
fuzz: ## the export fuzzer for FUZZ_SECONDS
	@$(DEPS) build fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_exports
	rm -rf build/fuzz/artifacts
	mkdir -p build/fuzz/corpus build/fuzz/artifacts
	cd build/fuzz/artifacts && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/fuzz/lsan.supp \
	  setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice \
	  ../tests/fuzz/fuzz_exports -jobs=$(FUZZ_WORKERS) -workers=$(FUZZ_WORKERS) \
	  -max_total_time=$(FUZZ_SECONDS) -max_len=512 -artifact_prefix=./ \
	  ../corpus ../../../tests/fuzz/corpus
	@grep -h "^Done" build/fuzz/artifacts/fuzz-*.log | awk '{runs += $$2; s = $$5 > s ? $$5 : s} \
	  END {printf "fuzz: %d runs in %d s, %d exec/s over all workers\n", runs, s, s ? runs / s : 0}'

# Line coverage of src/ by the working corpus (or FUZZ_CORPUS) and the
# seeds, replayed through an instrumented build.
FUZZ_CORPUS ?= build/fuzz/corpus
fuzz-coverage: ## the fuzzer corpus's line coverage of src/
	@$(DEPS) build fuzz
	cmake -S . -B build/fuzz-coverage -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQB_BUILD_BENCH=OFF \
	  -DQB_BUILD_TOOLS=OFF "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate"
	cmake --build build/fuzz-coverage -j $(JOBS) --target fuzz_replay
	rm -f build/fuzz-coverage/replay.profraw
	LLVM_PROFILE_FILE=build/fuzz-coverage/replay.profraw \
	  build/fuzz-coverage/tests/fuzz/fuzz_replay $(FUZZ_CORPUS) tests/fuzz/corpus
	llvm-profdata-14 merge -o build/fuzz-coverage/replay.profdata build/fuzz-coverage/replay.profraw
	llvm-cov-14 report build/fuzz-coverage/tests/fuzz/fuzz_replay \
	  -instr-profile=build/fuzz-coverage/replay.profdata $(CURDIR)/src | tail -1

FORMAT_FILES = find include src tests tools bench examples -path '*/vendor' -prune -o \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0

format: ## clang-format every source
	$(FORMAT_FILES) | xargs -0 clang-format -i

# Part of `make test`: a file that `make format` would change fails it.
format-check: ## fail when clang-format would change a file
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

# Part of `make test`: the library and the tool built with clang, the lock
# contracts checked (-Wthread-safety, warnings are errors), then clang-tidy
# with the checks of .clang-tidy over both, from the same configuration
# (build/lint).
lint: deps-build ## the lock contracts (clang -Wthread-safety) and clang-tidy
	cmake --preset lint
	cmake --build build/lint -j $(JOBS) --target quillbeam_dil quillbeam
	run-clang-tidy -p build/lint -j $(JOBS) -quiet '$(CURDIR)/(src|tools)/.*\.(cpp|c)$$'

clean: ## remove build/
	rm -rf build

help: ## this list
	@echo "make TARGET, where TARGET is one of:"
	@sed -n 's/^\([a-z-]*\):.*## \(.*\)/\1|\2/p' $(MAKEFILE_LIST) | awk -F'|' '{printf "  %-15s %s\n", $$1, $$2}'

