# Signing a built plugin library or servicer program with ostrel-codesign,
# for projects that use the installed package (find_package(Ostrel)).
#
#   ostrel_sign_library(<target> KEY <key.pem> CERT <cert.pem>
#                       [CHAIN <certificates.pem>] [OUTPUT <file>])
#
# Without OUTPUT the target's file is signed in place after every link, as
# the last step: stripping or otherwise rewriting the file afterwards
# removes the signature. With OUTPUT a signed copy is written to <file> by a
# target that `all` builds. CHAIN names further certificates to embed (the
# intermediates between the signer and the root the host trusts).
#
# ostrel-codesign comes with the ostrel package; OSTREL_CODESIGN names
# another one.
function(ostrel_sign_library target)
  cmake_parse_arguments(ARG "" "KEY;CERT;CHAIN;OUTPUT" "" ${ARGN})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "ostrel_sign_library: ${target} is not a target")
  endif()
  if(NOT ARG_KEY OR NOT ARG_CERT)
    message(FATAL_ERROR "ostrel_sign_library(${target}): KEY and CERT are required")
  endif()
  find_program(OSTREL_CODESIGN ostrel-codesign)
  if(NOT OSTREL_CODESIGN)
    message(FATAL_ERROR "ostrel_sign_library(${target}): ostrel-codesign not found "
                        "(install the ostrel package, or set OSTREL_CODESIGN)")
  endif()
  set(_args sign --resign --key "${ARG_KEY}" --cert "${ARG_CERT}")
  if(ARG_CHAIN)
    list(APPEND _args --chain "${ARG_CHAIN}")
  endif()
  if(NOT ARG_OUTPUT)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${OSTREL_CODESIGN}" ${_args} "$<TARGET_FILE:${target}>"
      COMMENT "Signing ${target}"
      VERBATIM)
    return()
  endif()
  get_filename_component(_dir "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_dir}"
    COMMAND "${OSTREL_CODESIGN}" ${_args} "$<TARGET_FILE:${target}>" -o "${ARG_OUTPUT}"
    DEPENDS ${target} "${ARG_KEY}" "${ARG_CERT}" ${ARG_CHAIN}
    COMMENT "Signing a copy of ${target}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "${target}_signed_${ARG_OUTPUT}" _id)
  add_custom_target(${_id} ALL DEPENDS "${ARG_OUTPUT}")
endfunction()
