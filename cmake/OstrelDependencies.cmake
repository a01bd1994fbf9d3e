# Every third-party dependency, found once. All come from Debian packages
# (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(glog REQUIRED)
find_package(cppzmq REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CLI11 REQUIRED)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(LIBUUID REQUIRED IMPORTED_TARGET uuid)

# The Debian HTTP server library is a compiled library whose class layouts
# depend on the feature macros it was built with (TLS, compression), so every
# user must compile with its pkg-config flags and link -lcpp-httplib; the
# header alone gives mismatched layouts.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(ostrel_httplib INTERFACE)
target_link_libraries(ostrel_httplib INTERFACE PkgConfig::CPPHTTPLIB Threads::Threads)

if(OSTREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OSTREL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
