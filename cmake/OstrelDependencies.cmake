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
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(LIBUUID REQUIRED IMPORTED_TARGET uuid)

# The Debian HTTP server library is a compiled library whose class layouts
# depend on the feature macros it was built with (TLS, compression), so every
# user must compile with its pkg-config flags and link -lcpp-httplib; the
# header alone gives mismatched layouts.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(ostrel_httplib INTERFACE)
target_link_libraries(ostrel_httplib INTERFACE PkgConfig::CPPHTTPLIB Threads::Threads)

# The gateway's HTTP and WebSocket server: Boost.Beast on Asio, header-only.
# Asio's own thread and error_code use only; no Boost library is linked.
find_package(Boost 1.74 REQUIRED)
add_library(ostrel_beast INTERFACE)
target_link_libraries(ostrel_beast INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(ostrel_beast INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(OSTREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OSTREL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
