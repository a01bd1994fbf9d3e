# Front door of the project. `make test` and `make demo` work on a fresh
# Debian 12 machine: both install the missing Debian packages first.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
# WERROR=ON makes compiler warnings errors in every build below (CI sets it).
WERROR ?= OFF
CONFIGURE_FLAGS = -DOSTREL_WERROR=$(WERROR) $(CMAKE_FLAGS)
TSAN_OPTIONS_CI = suppressions=$(CURDIR)/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=4

.PHONY: all deps build test asan tsan clang-check tidy bench fuzz demo install-check package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=ON $(CONFIGURE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_BUILD_TESTS=ON -DOSTREL_SANITIZE=ON $(CONFIGURE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer, built by gcc like the main build.
# Every suppression in tests/tsan.supp says why it is there.
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=ON -DOSTREL_TSAN=ON $(CONFIGURE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=$(TSAN_OPTIONS_CI) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Everything, tests and benchmarks included, built by clang with its lock
# analysis and every warning an error; nothing is run. Its
# compile_commands.json is what `make tidy` reads.
CLANG_CONFIGURE = CC=clang-14 CXX=clang++-14 cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS) -DOSTREL_WERROR=ON
clang-check: deps
	$(CLANG_CONFIGURE)
	cmake --build build-clang -j $(JOBS)

# clang-tidy with .clang-tidy over every source file of the project (the
# clang configuration gives it the compile commands; nothing is built).
tidy: deps
	$(CLANG_CONFIGURE)
	run-clang-tidy-14 -p build-clang -quiet -j $(JOBS) '^$(CURDIR)/(bench|common|host|includes|pluginmanager|samples|servicer|tests|tools)/'

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCHMARKS=ON $(CONFIGURE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target run_benchmarks

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_FUZZ=ON $(CONFIGURE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	scripts/run-fuzz.sh build-fuzz/fuzz $(FUZZ_SECONDS)

demo: build
	scripts/demo.sh build

install-check: build
	scripts/install-check.sh build

# The Debian package (CPack), written to build/.
package: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-tsan build-clang build-bench build-fuzz
