# The Windows branch of OstrelTestPki.cmake: the same functions, signing PE
# files with Authenticode (osslsigncode, run by scripts/authenticode.sh on the
# build machine) instead of appending the Linux build's signature. Each signed
# file embeds the signer's certificate and <signer>-chain.pem, so a chain
# built from the file reaches trusted-root when OSTREL_TRUST_ANCHORS names the
# PKI's anchors; a machine's own Root store does not hold it.
find_program(OSTREL_OSSLSIGNCODE osslsigncode)
if(NOT OSTREL_OSSLSIGNCODE)
  message(WARNING "osslsigncode not found (make test-win64 installs it): nothing is signed, "
                  "and the tests that need signed files are left out")
  return()
endif()
set(_ostrel_authenticode "${PROJECT_SOURCE_DIR}/scripts/authenticode.sh")

function(_ostrel_check_signer signer)
  if(NOT signer IN_LIST OSTREL_TEST_PKI_SIGNERS)
    message(FATAL_ERROR "Unknown test signer '${signer}' (one of ${OSTREL_TEST_PKI_SIGNERS})")
  endif()
endfunction()

function(_ostrel_copy_target target output suffix)
  get_filename_component(_name "${output}" NAME)
  string(MAKE_C_IDENTIFIER "${target}_${suffix}_${_name}" _id)
  add_custom_target(${_id} ALL DEPENDS "${output}")
endfunction()

function(ostrel_sign_library target signer)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  _ostrel_check_signer(${signer})
  set(_sign env OSSLSIGNCODE=${OSTREL_OSSLSIGNCODE} ${_ostrel_authenticode}
      sign "${OSTREL_TEST_PKI_DIR}" ${signer})
  if(NOT ARG_OUTPUT)
    add_dependencies(${target} ostrel_test_pki)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${_sign} $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>
      COMMENT "Signing ${target} as ${signer} (Authenticode)"
      VERBATIM)
    return()
  endif()
  get_filename_component(_output_dir "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_output_dir}"
    COMMAND ${_sign} $<TARGET_FILE:${target}> "${ARG_OUTPUT}"
    DEPENDS ${target} ostrel_test_pki "${_ostrel_pki_stamp}" "${_ostrel_authenticode}"
    COMMENT "Signing a copy of ${target} as ${signer} (Authenticode)"
    VERBATIM)
  _ostrel_copy_target(${target} "${ARG_OUTPUT}" signed)
endfunction()

function(ostrel_unsigned_copy target)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  get_filename_component(_output_dir "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_output_dir}"
    COMMAND env OSSLSIGNCODE=${OSTREL_OSSLSIGNCODE} ${_ostrel_authenticode}
            unsign $<TARGET_FILE:${target}> "${ARG_OUTPUT}"
    DEPENDS ${target} "${_ostrel_authenticode}"
    VERBATIM)
  _ostrel_copy_target(${target} "${ARG_OUTPUT}" unsigned)
endfunction()

function(ostrel_tampered_copy target signer)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  _ostrel_check_signer(${signer})
  get_filename_component(_output_dir "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_output_dir}"
    COMMAND env OSSLSIGNCODE=${OSTREL_OSSLSIGNCODE} ${_ostrel_authenticode}
            sign "${OSTREL_TEST_PKI_DIR}" ${signer} $<TARGET_FILE:${target}> "${ARG_OUTPUT}"
    COMMAND ${_ostrel_authenticode} flip 200 "${ARG_OUTPUT}"
    DEPENDS ${target} ostrel_test_pki "${_ostrel_pki_stamp}" "${_ostrel_authenticode}"
    COMMENT "Making a tampered signed copy of ${target} (Authenticode)"
    VERBATIM)
  _ostrel_copy_target(${target} "${ARG_OUTPUT}" tampered)
endfunction()
