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

.PHONY: all deps build test asan tsan clang-check tidy format-check bench fuzz demo install-check package clean test-win64 win64-build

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

# Every C and C++ file the repository tracks, against .clang-format; lists
# the files that differ and fails, changes nothing (`clang-format -i` does).
format-check: deps
	git ls-files -z '*.h' '*.hpp' '*.cpp' '*.c' | xargs -0 clang-format --dry-run --Werror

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

# The Debian packages (debian/), built by dpkg-buildpackage from a copy of
# the tree into PACKAGE_DIR: nothing but what the packages hold is compiled.
# MAINTAINER='Full Name <address>' names their maintainer (default: git's
# user.name and user.email). package-check installs, upgrades and purges
# them in a copy-on-write view of this machine and runs lintian
# (tests/deploy/check-packages.sh).
PACKAGE_DIR ?= build-deb
PACKAGE_TOOLS = debhelper dpkg-dev fakeroot lintian man-db
.PHONY: package-check
package: deps
	@scripts/install-deps.sh $(PACKAGE_TOOLS)
	JOBS=$(JOBS) OSTREL_PACKAGE_CMAKE_FLAGS="$(CMAKE_FLAGS)" deploy/build-packages.sh $(PACKAGE_DIR)

package-check: package
	tests/deploy/check-packages.sh $(PACKAGE_DIR)

# The Windows x86-64 cross build (mingw-w64), its tests run under Wine. The
# dependencies are cross-built once from the source tarballs in WIN64_SRC
# into the build tree and reused while their stamp matches.
WIN64_BUILD ?= build-win64
WIN64_SRC ?= ../shared/win64-src
WIN64_TOOLS = gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine wine64 \
  cmake make perl tcl curl googletest cppzmq-dev nlohmann-json3-dev libcli11-dev libboost-dev \
  osslsigncode
win64_dir = $(abspath $(WIN64_BUILD))
# Headless and quiet, in the build tree's own Wine prefix; no prompt for the
# .NET or HTML runtimes.
win64_wine = env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=$(win64_dir)/wineprefix WINEDEBUG=-all \
  WINEDLLOVERRIDES=mscoree,mshtml=

# The tarballs come from WIN64_SRC, or else from Debian's archive, pinned by
# checksum (scripts/win64-sources.txt), into the build tree. With
# WIN64_IF_AVAILABLE=1 (CI) an archive that cannot serve them skips the
# Windows build with a line saying so instead of failing.
WIN64_IF_AVAILABLE ?= 0

test-win64:
	@scripts/install-deps.sh $(WIN64_TOOLS)
	@src=$$(scripts/win64-sources.sh $(WIN64_SRC) $(win64_dir)/src) || rc=$$?; \
	if [ -z "$$src" ]; then \
	  if [ "$${rc:-1}" = 3 ] && [ "$(WIN64_IF_AVAILABLE)" = 1 ]; then \
	    echo "test-win64: SKIPPED: no source tarballs in $(WIN64_SRC) and Debian's archive cannot serve the pinned ones"; \
	    exit 0; \
	  fi; \
	  exit $${rc:-1}; \
	fi; \
	JOBS=$(JOBS) scripts/win64-sysroot.sh "$$src" $(win64_dir)/sysroot && $(MAKE) win64-build

# The cross build and its tests, once the sysroot is there.
win64-build:
	mkdir -p $(win64_dir)/wineprefix
	$(win64_wine) wineboot -i
	# wineboot returns before the prefix's server has settled; a test started
	# meanwhile can die at once without a word.
	$(win64_wine) wineserver -w
	$(win64_wine) cmake -S . -B $(WIN64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
	  -DOSTREL_WIN64_SYSROOT=$(win64_dir)/sysroot -DOSTREL_WINEPREFIX=$(win64_dir)/wineprefix \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=ON $(CONFIGURE_FLAGS)
	$(win64_wine) cmake --build $(WIN64_BUILD) -j $(JOBS)
	# The tests share one server kept for the whole run: a server that ends
	# when its last program has exited drops a program starting just then
	# ("recvmsg: Connection reset by peer"), as between two tests.
	$(win64_wine) wineserver -w
	$(win64_wine) wineserver -p
	# The prefix's own programs (service manager, device manager) start with
	# the server's first program and live as long as the server: start them
	# now, so they hold no test's output open, which ctest would wait for.
	$(win64_wine) wine cmd /c exit </dev/null >/dev/null 2>&1
	# A test that fails is run once more: now and then Wine ends a program as
	# it starts, before it has run a line of its own and without a word
	# (ctest then shows no output and 0.00 s). A fault of the code fails the
	# second run too.
	$(win64_wine) ctest --test-dir $(WIN64_BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2; \
	  rc=$$?; $(win64_wine) wineserver -k; exit $$rc

clean:
	rm -rf build build-asan build-tsan build-clang build-bench build-fuzz $(PACKAGE_DIR)
