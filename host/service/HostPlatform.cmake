# ostrel_host_platform: the host's platform backend (stop requests, the
# service manager, readiness, memory and processor queries) and the portable
# service options in front of it. Built with the host, and on its own where
# the rest of the host is not built yet, so that its tests run there.
if(NOT TARGET ostrel_host_platform)
  set(_host_service ${CMAKE_CURRENT_LIST_DIR})
  add_library(ostrel_host_platform STATIC
    ${_host_service}/ServiceArguments.cpp
    ${_host_service}/${OSTREL_BACKEND}/MemoryBudget.cpp
    ${_host_service}/${OSTREL_BACKEND}/Processors.cpp
    ${_host_service}/${OSTREL_BACKEND}/Readiness.cpp
    ${_host_service}/${OSTREL_BACKEND}/ServiceManager.cpp
    ${_host_service}/${OSTREL_BACKEND}/StopSignal.cpp)
  ostrel_internal_headers(ostrel_host_platform PUBLIC host/service)
  # The posix stop signal holds its descriptor in the common library's holder.
  target_link_libraries(ostrel_host_platform PRIVATE ostrelcommon)
  if(WIN32)
    target_link_libraries(ostrel_host_platform PRIVATE advapi32)
  else()
    # Readiness notifications to the service manager (Type=notify).
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(OSTREL_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
    target_link_libraries(ostrel_host_platform PRIVATE PkgConfig::OSTREL_SYSTEMD)
  endif()
endif()
