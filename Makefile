# tolvo: build, test and demo entry points. Every target installs what a fresh Debian machine lacks.
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo tsan bench clean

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

# The services' tests again under ThreadSanitizer.
TSAN_TARGETS = tolvo_dispatcher_test tolvo_agent_test tolvo_matrix_sync_test
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVO_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	set -e; for t in $(TSAN_TARGETS); do \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tsan.supp build-tsan/$$t --gtest_brief=1; done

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
	rm -rf build build-asan build-tsan build-bench
