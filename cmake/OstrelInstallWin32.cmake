# cmake --install of the Windows build: one folder an operator copies to the
# machine as it is.
#
#   bin/              the programs (ostrel-host.exe and the tools), the
#                     project's DLLs, the dependencies' DLLs (OpenSSL, SQLite,
#                     ZeroMQ, glog) and the compiler's runtime DLLs
#   include/ostrel/   the public headers, for host and servicer authors
#   lib/              the project's import libraries (lib*.dll.a)
#
# Windows looks for a program's DLLs in the program's own folder first, so
# every program in bin/ starts from there with nothing on PATH. Which
# outside DLLs go there is read from the installed programs and DLLs
# themselves at install time (their PE import tables, through the cross
# objdump), so the folder holds what they load and nothing else; an import
# that is neither a Windows system DLL nor found in the sysroot or the
# compiler's folder fails the install. Every project library stays a DLL
# (docs/windows.md says why).
#
# Included last by the top-level CMakeLists.txt, after every add_subdirectory:
# its install(CODE) then runs after the programs' own install rules.

install(TARGETS pluginmanager ostrelcommon ostrel_servicer
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The public roots' headers (docs/layout.md). The stream-socket communicator
# is Linux's: the Windows build has the named-pipe one in its place.
foreach(_root includes/ostrel common/include/ostrel pluginmanager/include/ostrel
              pluginmanager/${OSTREL_BACKEND}/include/ostrel servicer/include/ostrel)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_root}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel
          FILES_MATCHING PATTERN "*.h" PATTERN "SocketCommunicator.h" EXCLUDE)
endforeach()

# Where the outside DLLs come from: the sysroot (with the compiler's runtime
# DLLs that scripts/win64-sysroot.sh copied there) and the compiler's own
# folders.
find_program(OSTREL_MINGW_OBJDUMP NAMES ${OSTREL_MINGW_TRIPLE}-objdump REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE _ostrel_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_ostrel_dll_dirs ${OSTREL_WIN64_SYSROOT}/bin)
if(IS_ABSOLUTE "${_ostrel_libstdcxx}")
  get_filename_component(_ostrel_gcc_dir "${_ostrel_libstdcxx}" DIRECTORY)
  list(APPEND _ostrel_dll_dirs ${_ostrel_gcc_dir})
endif()
set(_ostrel_mingw_lib /usr/${OSTREL_MINGW_TRIPLE}/lib)
list(APPEND _ostrel_dll_dirs ${_ostrel_mingw_lib})

install(CODE "
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${OSTREL_MINGW_OBJDUMP}\")
  set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(GLOB _exes \"\${_bin}/*.exe\")
  file(GLOB _dlls \"\${_bin}/*.dll\")
  file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES \${_exes}
    LIBRARIES \${_dlls}
    DIRECTORIES \"\${_bin}\" ${_ostrel_dll_dirs}
    RESOLVED_DEPENDENCIES_VAR _resolved
    UNRESOLVED_DEPENDENCIES_VAR _unresolved
    CONFLICTING_DEPENDENCIES_PREFIX _conflict)
  foreach(_dll IN LISTS _resolved)
    get_filename_component(_dir \"\${_dll}\" DIRECTORY)
    if(NOT _dir STREQUAL _bin)
      file(INSTALL DESTINATION \"\${_bin}\" TYPE SHARED_LIBRARY FILES \"\${_dll}\")
    endif()
  endforeach()
  # What is left must be Windows' own: a DLL of the system folder, for
  # which mingw-w64 ships an import library, or an API set.
  foreach(_dll IN LISTS _unresolved)
    string(TOLOWER \"\${_dll}\" _lower)
    string(REGEX REPLACE \"[.]dll$\" \"\" _stem \"\${_lower}\")
    if(NOT _lower MATCHES \"^(api|ext)-ms-\" AND NOT EXISTS \"${_ostrel_mingw_lib}/lib\${_stem}.a\")
      message(FATAL_ERROR \"The installed programs import \${_dll}, which is neither a Windows DLL nor found in: ${_ostrel_dll_dirs}\")
    endif()
  endforeach()
  foreach(_name IN LISTS _conflict_FILENAMES)
    message(FATAL_ERROR \"\${_name} is found in more than one folder: \${_conflict_\${_name}}\")
  endforeach()
")
