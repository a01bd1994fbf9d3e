# Warnings and sanitizers, applied to every target of the project. Third-party
# headers come from system include folders, so their warnings stay out of this.
option(OSTREL_TSAN "Build with ThreadSanitizer" OFF)
option(OSTREL_WERROR "Make compiler warnings errors (CI builds turn this on)" OFF)

add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
if(OSTREL_WERROR)
  add_compile_options(-Werror)
endif()

# The sanitizer builds are separate builds: ASan and TSan cannot share a
# process, and the fuzz build adds ASan itself.
set(_ostrel_sanitizer_builds 0)
foreach(_option OSTREL_SANITIZE OSTREL_TSAN OSTREL_FUZZ)
  if(${_option})
    math(EXPR _ostrel_sanitizer_builds "${_ostrel_sanitizer_builds} + 1")
  endif()
endforeach()
if(_ostrel_sanitizer_builds GREATER 1)
  message(FATAL_ERROR "OSTREL_SANITIZE, OSTREL_TSAN and OSTREL_FUZZ are separate builds: turn on one of them")
endif()

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(OSTREL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc says at each inlined std::atomic_thread_fence that TSan does not
    # model fences. Boost.Asio's handler blocks hold the ones we meet (their
    # ordering comes from the scheduler's mutex, which TSan does see), and the
    # settings store's WAL-header read is ordered against another process.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(OSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (configure with CXX=clang++-14 CC=clang-14)")
  endif()
  # Everything is instrumented for coverage; only the fuzz executables get the
  # libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
