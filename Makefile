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
	test-windows-suites demo bench bench-windows package install library fuzz fuzz-coverage format \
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

test-windows: ## the 32-bit DLL and its suites under Wine
	@$(DEPS) build windows
	@$(MAKE) --no-print-directory test-windows-suites

test-windows-suites:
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
bench-windows: ## the DLL's benchmark under Wine
	@$(DEPS) build windows
	cmake --preset windows-release
	cmake --build --preset windows-release -j $(JOBS) --target bench_all
	scripts/run-bench --windows build/windows-release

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

# The export fuzzer (clang 14's libFuzzer, ASan and UBSan), once per
# backend's layer beneath (FUZZ_BACKENDS): the simulated bus (sim), the
# vfio-pci port and the driver core over the kernel model (vfio), the SDK
# binding over the stand-in for the SDK's library (sdk). FUZZ_SECONDS is the
# whole run's time, shared equally by the backends; each runs FUZZ_WORKERS
# processes from the checked-in seeds (and its own corpus_BACKEND) into a
# working corpus under build/fuzz. An input that finds a fault lands in
# build/fuzz/artifacts/BACKEND; add it to tests/fuzz/corpus (or
# corpus_BACKEND, for a fault beneath one backend alone) with its fix.
# Without the right to raise priorities every boost's raise is refused at
# once, which is much faster than renicing twice per call.
# tests/fuzz/lsan.supp says which allocation the leak check cannot see while
# its thread runs.
FUZZ_WORKERS ?= 2
FUZZ_SECONDS ?= 600
FUZZ_BACKENDS ?= sim vfio sdk
fuzz_program = $(if $(filter sim,$(1)),fuzz_exports,fuzz_exports_$(1))
fuzz: ## the export fuzzer over each backend, FUZZ_SECONDS in all
	@$(DEPS) build fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target $(foreach b,$(FUZZ_BACKENDS),$(call fuzz_program,$(b)))
	rm -rf build/fuzz/artifacts
	@seconds=$$(( $(FUZZ_SECONDS) / $(words $(FUZZ_BACKENDS)) )); \
	for b in $(FUZZ_BACKENDS); do \
	  case $$b in sim) program=fuzz_exports corpus=corpus;; \
	    *) program=fuzz_exports_$$b corpus=corpus_$$b;; esac; \
	  seeds=../../../../tests/fuzz/corpus; [ $$b = sim ] || seeds="$$seeds ../../../../tests/fuzz/$$corpus"; \
	  mkdir -p build/fuzz/$$corpus build/fuzz/artifacts/$$b; \
	  echo "fuzz: $$b for $$seconds s"; \
	  (cd build/fuzz/artifacts/$$b && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/fuzz/lsan.supp \
	    setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice \
	    ../../tests/fuzz/$$program -jobs=$(FUZZ_WORKERS) -workers=$(FUZZ_WORKERS) \
	    -max_total_time=$$seconds -max_len=512 -artifact_prefix=./ \
	    ../../$$corpus $$seeds) || exit $$?; \
	  grep -h "^Done" build/fuzz/artifacts/$$b/fuzz-*.log | awk -v b=$$b '{runs += $$2; s = $$5 > s ? $$5 : s} \
	    END {printf "fuzz: %s: %d runs in %d s, %d exec/s over all workers\n", b, runs, s, s ? runs / s : 0}'; \
	done

# Line coverage of src/ by each backend's working corpus (under FUZZ_CORPUS)
# and the seeds, replayed through an instrumented build: for each backend
# its own files and the whole of src/, then src/ over all backends together.
FUZZ_CORPUS ?= build/fuzz
FUZZ_FILES_sim = src/platform/plx/sim
FUZZ_FILES_vfio = src/platform/plx/vfio src/platform/plx/plx9056
FUZZ_FILES_sdk = src/platform/plx/plx_sdk.cpp src/platform/plx/plx_loader_posix.cpp
COV = build/fuzz-coverage
fuzz-coverage: ## each backend's line coverage by the fuzzer corpus
	@$(DEPS) build fuzz
	cmake -S . -B $(COV) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQB_BUILD_BENCH=OFF \
	  -DQB_BUILD_TOOLS=OFF -DQB_TEST_VM=OFF \
	  "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate"
	cmake --build $(COV) -j $(JOBS) --target fuzz_replay fuzz_replay_vfio fuzz_replay_sdk
	rm -f $(COV)/*.profraw $(COV)/*.profdata
	@objects=; for b in $(FUZZ_BACKENDS); do \
	  case $$b in sim) program=fuzz_replay corpus=corpus;; \
	    *) program=fuzz_replay_$$b corpus=corpus_$$b;; esac; \
	  extra=; [ $$b = sim ] || extra=tests/fuzz/$$corpus; \
	  mkdir -p $(FUZZ_CORPUS)/$$corpus; \
	  LLVM_PROFILE_FILE=$(COV)/$$b-%m.profraw \
	    $(COV)/tests/fuzz/$$program $(FUZZ_CORPUS)/$$corpus tests/fuzz/corpus $$extra > /dev/null || exit $$?; \
	  llvm-profdata-14 merge -o $(COV)/$$b.profdata $(COV)/$$b-*.profraw || exit $$?; \
	  case $$b in sim) files="$(FUZZ_FILES_sim)";; vfio) files="$(FUZZ_FILES_vfio)";; \
	    sdk) files="$(FUZZ_FILES_sdk)";; esac; \
	  own=$$(llvm-cov-14 report $(COV)/tests/fuzz/$$program -instr-profile=$(COV)/$$b.profdata \
	    $$(for f in $$files; do echo $(CURDIR)/$$f; done) | tail -1 | awk '{printf "%s of %d", $$10, $$8}'); \
	  all=$$(llvm-cov-14 report $(COV)/tests/fuzz/$$program -instr-profile=$(COV)/$$b.profdata \
	    $(CURDIR)/src | tail -1 | awk '{printf "%s of %d", $$10, $$8}'); \
	  echo "fuzz-coverage: $$b: its files ($$files): lines $$own; src/: lines $$all"; \
	  objects="$$objects -object $(COV)/tests/fuzz/$$program"; \
	done; \
	llvm-profdata-14 merge -o $(COV)/all.profdata $(COV)/*-*.profraw; \
	first=$$(echo $$objects | awk '{print $$2}'); \
	echo "fuzz-coverage: all backends: src/: lines $$(llvm-cov-14 report $$first $$objects \
	  -instr-profile=$(COV)/all.profdata $(CURDIR)/src | tail -1 | awk '{printf "%s of %d", $$10, $$8}')"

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

