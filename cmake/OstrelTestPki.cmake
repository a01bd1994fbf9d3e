# The test and demo PKI, and signing of built files with it.
#
# The build generates, with openssl (scripts/make-test-pki.sh), into
# ${OSTREL_TEST_PKI_DIR} (in the build tree; no key is ever committed):
#   anchors/               the anchor directory for OSTREL_TRUST_ANCHORS
#                          (holds trusted-root.pem only)
#   trusted-list.json      trusted list pinning `trusted`, `second` and
#                          `expired` under root index 0 (trusted-root)
#   trusted-root.pem, foreign-root.pem, intermediate.pem
#   <signer>.key, <signer>.pem, <signer>-chain.pem (certificates embedded
#   beside the signer's own) for the signers
#     trusted    leaf under intermediate under trusted-root, pinned
#     second     second leaf under the same intermediate, pinned
#     unpinned   valid chain to trusted-root, not in the list
#     foreign    leaf under foreign-root (nothing of its chain embedded)
#     expired    pinned, validity ended in 2021
#     noeku      valid chain to trusted-root, serverAuth instead of codeSigning
# Custom target: ostrel_test_pki (depend on it before using the files).
#
# Functions (on Linux each needs ostrel-codesign, built by tools/; on Windows
# they embed Authenticode signatures with osslsigncode on the build machine,
# through scripts/authenticode.sh):
#   ostrel_sign_library(<target> <signer> [OUTPUT <file>])
#       Without OUTPUT: signs the target's file in place after every link.
#       With OUTPUT: writes a signed copy to <file> (a custom command plus a
#       target built by `all`).
#   ostrel_unsigned_copy(<target> OUTPUT <file>)
#       A copy of the target's file without any signature (also when the
#       target is signed in place).
#   ostrel_tampered_copy(<target> <signer> OUTPUT <file>)
#       A signed copy in which one content byte (offset 200) was flipped
#       after signing, so the signature no longer verifies (on Windows that
#       byte lies in the PE headers, which the Authenticode digest covers).
# For a run that should trust the PKI, set
#   OSTREL_TRUST_ANCHORS=${OSTREL_TEST_PKI_DIR}/anchors
# and hand trusted-list.json to TrustedCertManager (or embed it with
# -DOSTREL_TRUSTED_LIST=${OSTREL_TEST_PKI_DIR}/trusted-list.json).

set(OSTREL_TEST_PKI_DIR "${PROJECT_BINARY_DIR}/test-pki")
set(OSTREL_TEST_PKI_SIGNERS trusted second unpinned foreign expired noeku)
set(_ostrel_pki_stamp "${OSTREL_TEST_PKI_DIR}/.complete")
set(_ostrel_pki_script "${PROJECT_SOURCE_DIR}/scripts/make-test-pki.sh")

add_custom_command(OUTPUT "${_ostrel_pki_stamp}"
  COMMAND "${_ostrel_pki_script}" "${OSTREL_TEST_PKI_DIR}"
  DEPENDS "${_ostrel_pki_script}"
  COMMENT "Generating the test PKI in ${OSTREL_TEST_PKI_DIR}"
  VERBATIM)
add_custom_target(ostrel_test_pki DEPENDS "${_ostrel_pki_stamp}")

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/OstrelAuthenticode.cmake)
  return()
endif()

function(_ostrel_signer_args signer out_var)
  if(NOT signer IN_LIST OSTREL_TEST_PKI_SIGNERS)
    message(FATAL_ERROR "Unknown test signer '${signer}' (one of ${OSTREL_TEST_PKI_SIGNERS})")
  endif()
  set(${out_var}
      --key "${OSTREL_TEST_PKI_DIR}/${signer}.key"
      --cert "${OSTREL_TEST_PKI_DIR}/${signer}.pem"
      --chain "${OSTREL_TEST_PKI_DIR}/${signer}-chain.pem"
      PARENT_SCOPE)
endfunction()

function(_ostrel_copy_target target output suffix)
  get_filename_component(_name "${output}" NAME)
  string(MAKE_C_IDENTIFIER "${target}_${suffix}_${_name}" _id)
  add_custom_target(${_id} ALL DEPENDS "${output}")
endfunction()

function(ostrel_sign_library target signer)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  _ostrel_signer_args(${signer} _args)
  if(NOT ARG_OUTPUT)
    add_dependencies(${target} ostrel_test_pki ostrel-codesign)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND $<TARGET_FILE:ostrel-codesign> sign --resign ${_args} $<TARGET_FILE:${target}>
      COMMENT "Signing ${target} as ${signer}"
      VERBATIM)
    return()
  endif()
  get_filename_component(_output_dir "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_output_dir}"
    COMMAND $<TARGET_FILE:ostrel-codesign> sign --resign ${_args} $<TARGET_FILE:${target}>
            -o "${ARG_OUTPUT}"
    DEPENDS ${target} ostrel-codesign ostrel_test_pki "${_ostrel_pki_stamp}"
    COMMENT "Signing a copy of ${target} as ${signer}"
    VERBATIM)
  _ostrel_copy_target(${target} "${ARG_OUTPUT}" signed)
endfunction()

function(ostrel_unsigned_copy target)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  get_filename_component(_output_dir "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_output_dir}"
    COMMAND $<TARGET_FILE:ostrel-codesign> unsign $<TARGET_FILE:${target}> -o "${ARG_OUTPUT}"
    DEPENDS ${target} ostrel-codesign
    VERBATIM)
  _ostrel_copy_target(${target} "${ARG_OUTPUT}" unsigned)
endfunction()

function(ostrel_tampered_copy target signer)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  _ostrel_signer_args(${signer} _args)
  # Flip the low bit of the byte at offset 200, inside the signed content.
  set(_flip [=[b=$(od -An -tu1 -j200 -N1 "$1" | tr -d ' ') && printf "$(printf '\\%03o' $((b ^ 1)))" | dd of="$1" bs=1 seek=200 conv=notrunc status=none]=])
  get_filename_component(_output_dir "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_output_dir}"
    COMMAND $<TARGET_FILE:ostrel-codesign> sign --resign ${_args} $<TARGET_FILE:${target}>
            -o "${ARG_OUTPUT}"
    COMMAND sh -c "${_flip}" flip "${ARG_OUTPUT}"
    DEPENDS ${target} ostrel-codesign ostrel_test_pki "${_ostrel_pki_stamp}"
    COMMENT "Making a tampered signed copy of ${target}"
    VERBATIM)
  _ostrel_copy_target(${target} "${ARG_OUTPUT}" tampered)
endfunction()
