# Every third-party dependency, found once. On Linux all come from Debian
# packages (scripts/install-deps.sh installs them); the Windows cross build
# (cmake/toolchain-mingw-w64.cmake) finds them in the sysroot that
# scripts/win64-sysroot.sh builds, and nowhere else.
if(WIN32)
  find_package(Threads REQUIRED)
  find_package(OpenSSL 3.0 REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(glog 0.6 CONFIG REQUIRED)
  find_package(ZeroMQ 4.3 CONFIG REQUIRED)
  if(OSTREL_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
  endif()

  # Header-only libraries the sysroot carries, as the targets their Debian
  # packages' CMake files would give.
  set(_ostrel_sysroot_include ${OSTREL_WIN64_SYSROOT}/include)
  foreach(_header zmq.hpp nlohmann/json.hpp CLI/CLI.hpp httplib.h)
    if(NOT EXISTS ${_ostrel_sysroot_include}/${_header})
      message(FATAL_ERROR "${_header} is not in ${_ostrel_sysroot_include}: rebuild the sysroot")
    endif()
  endforeach()
  add_library(cppzmq INTERFACE IMPORTED)
  set_target_properties(cppzmq PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_ostrel_sysroot_include} INTERFACE_LINK_LIBRARIES libzmq)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_ostrel_sysroot_include})
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_ostrel_sysroot_include})

  # The header-only HTTP library, used as a test client (Winsock).
  add_library(ostrel_httplib INTERFACE)
  target_include_directories(ostrel_httplib SYSTEM INTERFACE ${_ostrel_sysroot_include})
  target_link_libraries(ostrel_httplib INTERFACE ws2_32 Threads::Threads)

  # Boost is header-only here: the sysroot's folder links to the build
  # machine's Boost headers alone, so the rest of /usr/include stays out of
  # sight. Asio needs Winsock.
  set(_ostrel_boost_include ${OSTREL_WIN64_SYSROOT}/share/boost-headers)
  if(NOT EXISTS ${_ostrel_boost_include}/boost/version.hpp)
    message(FATAL_ERROR "No Boost headers under ${_ostrel_boost_include}: install libboost-dev and rebuild the sysroot")
  endif()
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_ostrel_boost_include})
  add_library(ostrel_beast INTERFACE)
  target_link_libraries(ostrel_beast INTERFACE Boost::headers ws2_32 mswsock Threads::Threads)
  target_compile_definitions(ostrel_beast INTERFACE BOOST_ASIO_NO_DEPRECATED)

  # Windows 10 API level; windows.h without winsock.h (Asio and ZeroMQ
  # include winsock2.h) and without the min/max macros.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

  # Windows has no run path: an executable finds the DLLs it links beside
  # it, so every program and DLL of the build goes to one folder.
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

  # The Windows benchmarks time themselves (bench/listener/win32/): no
  # Google Benchmark there.
  return()
endif()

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
