# Include paths that show the layer a header belongs to (docs/layout.md).
#
# Public headers sit under their library's public root (includes/ostrel/ for
# the header-only layer, <library>/include/ostrel/ for the libraries) and are
# included as <ostrel/Name.h>. A library puts its root on its PUBLIC include
# path, so a target sees the public headers of what it links and of the
# layers below, and nothing above.
#
# Internal headers are included by their path in the source tree
# ("pluginmanager/OutOfProc/posix/SuitableDacl.h"). The source root itself
# on the include path would show every folder to every target, so each
# folder whose headers a target may use gets a root of its own in the build
# tree that holds nothing but a link to that folder:
#
#   <build>/internal/pluginmanager/pluginmanager -> <source>/pluginmanager
#
# ostrel_internal_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>...)
# puts those roots on <target>'s include path; a folder not named there
# cannot be included from.
function(ostrel_internal_headers target scope)
  foreach(_folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${_folder})
      message(FATAL_ERROR "ostrel_internal_headers(${target}): no folder ${_folder}")
    endif()
    string(MAKE_C_IDENTIFIER "${_folder}" _id)
    set(_root ${PROJECT_BINARY_DIR}/internal/${_id})
    set(_link ${_root}/${_folder})
    get_property(_made GLOBAL PROPERTY OSTREL_INTERNAL_ROOT_${_id})
    if(NOT _made)
      get_filename_component(_parent ${_link} DIRECTORY)
      file(MAKE_DIRECTORY ${_parent})
      # Made again on every configure, so a moved source tree is followed.
      file(REMOVE ${_link})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${_folder} ${_link} SYMBOLIC)
      set_property(GLOBAL PROPERTY OSTREL_INTERNAL_ROOT_${_id} TRUE)
    endif()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${_root}>)
  endforeach()
endfunction()

# ostrel_check_public_headers(<target> <root>... [EXCLUDE <name>...]):
# compiles every header of <root>/ostrel/ on its own, with no more than
# <target> gives the targets that link it; EXCLUDE names headers (Name.h)
# the platform being built does not offer. A public header that includes an internal header, or one of
# a layer above <target>, fails the build here even when every file that
# includes it happens to see more.
function(ostrel_check_public_headers target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  set(_sources)
  foreach(_root IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB _headers CONFIGURE_DEPENDS ${_root}/ostrel/*.h)
    foreach(_header IN LISTS _headers)
      get_filename_component(_name ${_header} NAME)
      if(_name IN_LIST ARG_EXCLUDE)
        continue()
      endif()
      get_filename_component(_stem ${_header} NAME_WE)
      set(_source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${_stem}.cpp)
      file(CONFIGURE OUTPUT ${_source} CONTENT "#include <ostrel/${_name}>\n")
      list(APPEND _sources ${_source})
    endforeach()
  endforeach()
  add_library(${target}_header_check OBJECT ${_sources})
  target_link_libraries(${target}_header_check PRIVATE ${target})
endfunction()
