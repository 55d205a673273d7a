# tolvo: build, test and demo entry points. Every target installs what a fresh Debian machine lacks.
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo tsan clean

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

demo: build
	@scripts/demo

clean:
	rm -rf build build-asan build-tsan
