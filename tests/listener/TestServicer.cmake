# The test servicer program and its signed (trusted), foreign-signed
# (unpinned) and unsigned copies, for the listener tests and the listener
# benchmark (whichever of the two is configured first defines them).
#   OSTREL_TEST_SERVICER_DIR      folder of the copies
#   ostrel_test_servicer_copies   target that builds all three
include_guard(GLOBAL)

add_executable(ostrel_test_servicer ${CMAKE_CURRENT_LIST_DIR}/TestServicer.cpp)
target_link_libraries(ostrel_test_servicer PRIVATE ostrel_headers ostrelcommon)
# The header-only framed socket of the test support, not its library.
ostrel_internal_headers(ostrel_test_servicer PRIVATE tests)
set(OSTREL_TEST_SERVICER_DIR ${PROJECT_BINARY_DIR}/test-servicers CACHE INTERNAL "")
ostrel_sign_library(ostrel_test_servicer trusted OUTPUT ${OSTREL_TEST_SERVICER_DIR}/servicer-signed)
ostrel_sign_library(ostrel_test_servicer unpinned OUTPUT ${OSTREL_TEST_SERVICER_DIR}/servicer-unpinned)
ostrel_unsigned_copy(ostrel_test_servicer OUTPUT ${OSTREL_TEST_SERVICER_DIR}/servicer-unsigned)
add_custom_target(ostrel_test_servicer_copies)
foreach(_kind signed:signed unpinned:signed unsigned:unsigned)
  string(REPLACE ":" ";" _parts ${_kind})
  list(GET _parts 0 _name)
  list(GET _parts 1 _fn)
  string(MAKE_C_IDENTIFIER "ostrel_test_servicer_${_fn}_servicer-${_name}" _copy_target)
  add_dependencies(ostrel_test_servicer_copies ${_copy_target})
endforeach()
