# tolvo: build, test and demo entry points. Every target installs what a fresh Debian machine lacks.
JOBS ?= $(shell nproc)
# With ccache installed, objects built in one checkout of the tree serve every other one.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build test demo tsan fuzz bench clean

all: build

deps:
	@scripts/install-deps

# Release build with debug info: build/tolvo
build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_TESTS=OFF
	cmake --build build -j $(JOBS)

# Everything under AddressSanitizer + UndefinedBehaviorSanitizer, run through CTest.
test: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10 FUZZ_SEED=1

# The services' tests again under ThreadSanitizer.
TSAN_TARGETS = tolvo_dispatcher_test tolvo_agent_test tolvo_matrix_sync_test
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVO_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	set -e; for t in $(TSAN_TARGETS); do \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tsan.supp build-tsan/$$t --gtest_brief=1; done

# The parsers of outside input under libFuzzer (fuzz/<name>_fuzz.cpp), each for FUZZ_SECONDS
# on a scratch copy of its seeds in fuzz/corpus/<name>/, after replaying fuzz/regressions/<name>/.
# libstdc++ 12's <expected> needs clang 19; Debian 12 ships it.
FUZZ_SECONDS ?= 60
FUZZ_CLANG ?= 19
fuzz:
	@scripts/install-deps clang-$(FUZZ_CLANG) libclang-rt-$(FUZZ_CLANG)-dev
	CC=clang-$(FUZZ_CLANG) CXX=clang++-$(FUZZ_CLANG) cmake -S . -B build-fuzz -G Ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
	  -DTOLVO_FUZZ=ON -DTOLVO_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target tolvo_fuzz
	@FUZZ_SEED=$(FUZZ_SEED) scripts/run-fuzz build-fuzz/fuzz $(FUZZ_SECONDS) $(JOBS)

demo: build
	@scripts/demo

# Speed and memory of the services against their references, printed as one table
# (bench/README.md). Not part of test: it measures, it does not judge the build.
bench: deps
	@scripts/install-deps nginx
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target tolvo tolvo_bench
	build-bench/tolvo_bench

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
