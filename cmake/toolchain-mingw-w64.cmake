# Cross build for Windows x86-64 with Debian's mingw-w64 (gcc, posix thread
# model, so std::thread and std::mutex work) and the test programs run under
# Wine.
#
#   cmake -S . -B build-win64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
#     -DOSTREL_WIN64_SYSROOT=<prefix built by scripts/win64-sysroot.sh> \
#     [-DOSTREL_WINEPREFIX=<private Wine prefix>]
#
# The sysroot holds every cross-built dependency; libraries and headers are
# looked up there and in the compiler's own folder only, never in the build
# machine's /usr. The same file drives the dependency builds of the sysroot
# script, before the sysroot is complete.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTREL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${OSTREL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${OSTREL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Try-compile projects get their own copy of this file: hand them the
# settings below.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_WIN64_SYSROOT OSTREL_WINEPREFIX)

if(NOT OSTREL_WIN64_SYSROOT)
  set(OSTREL_WIN64_SYSROOT "$ENV{OSTREL_WIN64_SYSROOT}")
endif()
if(NOT OSTREL_WIN64_SYSROOT)
  message(FATAL_ERROR "Set OSTREL_WIN64_SYSROOT to the prefix scripts/win64-sysroot.sh built")
endif()
set(OSTREL_WIN64_SYSROOT "${OSTREL_WIN64_SYSROOT}" CACHE PATH
    "Cross-built dependencies for the Windows build")

# Programs (code generators, cmake's own helpers) come from the build
# machine; libraries, headers and package files only from the target roots.
set(CMAKE_FIND_ROOT_PATH ${OSTREL_WIN64_SYSROOT} /usr/${OSTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine in a private prefix (never the user's
# ~/.wine), quietly, and find the sysroot's DLLs (and the compiler's runtime
# DLLs the sysroot script copied beside them) through WINEPATH; the
# project's own DLLs sit beside the executables. Wine maps the Unix root to
# drive Z:, and Windows takes
# forward slashes in a path.
if(NOT OSTREL_WINEPREFIX)
  set(OSTREL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()
set(OSTREL_WINEPREFIX "${OSTREL_WINEPREFIX}" CACHE PATH "Private Wine prefix the tests run in")
# Building needs no Wine (the sysroot script's dependency builds run none of
# their programs); without it the test programs cannot run here.
find_program(OSTREL_WINE NAMES wine wine64)
if(OSTREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${OSTREL_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      "WINEPATH=Z:${OSTREL_WIN64_SYSROOT}/bin" ${OSTREL_WINE})
else()
  message(WARNING "No wine found: the Windows test programs build but cannot run here")
endif()
