# cmake --install: the libraries (plugin manager, common, servicer), the
# public headers under include/ostrel/, a CMake package (find_package(Ostrel))
# and pkg-config files. The Debian packages (debian/) split what this
# installs into the runtime libraries, the development files and the host.
include(CMakePackageConfigHelpers)

# The installed plugin manager is libostrel.so.0: the name the project's
# libraries are known by, not a generic one in the system's library folder.
set_target_properties(pluginmanager PROPERTIES OUTPUT_NAME ostrel)

install(TARGETS pluginmanager ostrelcommon ostrel_servicer ostrel_headers
        EXPORT OstrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public API, header by header, as <ostrel/Name.h>: the ostrel/ folder of
# each library's public root (docs/layout.md), merged into include/ostrel/.
# The list is written out so that a header becomes public by a decision, not
# by landing in a folder; configuring fails when it and the public roots
# differ either way. Internal headers are not installed.
set(OSTREL_PUBLIC_HEADERS
  # header-only layer: codec, catalogue, endpoint templates, interfaces, logging
  includes/ostrel/AsciiCase.h
  includes/ostrel/CapabilityLibrary.h
  includes/ostrel/CmfFrame.h
  includes/ostrel/CmfMessages.h
  includes/ostrel/CmfStream.h
  includes/ostrel/DispatcherEndPoint.h
  includes/ostrel/EndpointNames.h
  includes/ostrel/HeaderLines.h
  includes/ostrel/ICapabilityService.h
  includes/ostrel/ICapabilityServicersManager.h
  includes/ostrel/IPlugin.h
  includes/ostrel/IPluginManager.h
  includes/ostrel/InterfaceVersion.h
  includes/ostrel/LineBudget.h
  includes/ostrel/OstrelExport.h
  includes/ostrel/OstrelLog.h
  includes/ostrel/ThreadAnnotations.h
  includes/ostrel/ZmqHelpers.h
  # common library
  common/include/ostrel/CommonPlatform.h
  common/include/ostrel/CommunicatorSettings.h
  common/include/ostrel/DevKeyReader.h
  common/include/ostrel/ErrorAnswer.h
  common/include/ostrel/ErrorResponse.h
  common/include/ostrel/FileText.h
  common/include/ostrel/GenericScopedHandle.h
  common/include/ostrel/IOutOfProcCommunicator.h
  common/include/ostrel/IRepository.h
  common/include/ostrel/RatManager.h
  common/include/ostrel/SecureStorageRepository.h
  common/include/ostrel/SocketCommunicator.h
  common/include/ostrel/StoreText.h
  common/include/ostrel/TrustedCertificates.h
  common/include/ostrel/Uri.h
  # plugin manager
  pluginmanager/include/ostrel/ActivityMonitor.h
  pluginmanager/include/ostrel/AdmittedPeer.h
  pluginmanager/include/ostrel/CapabilityServicerManager.h
  pluginmanager/include/ostrel/CapabilityServicersManager.h
  pluginmanager/include/ostrel/FileVerification.h
  pluginmanager/include/ostrel/ICapabilityServicerAgent.h
  pluginmanager/include/ostrel/Platform.h
  pluginmanager/include/ostrel/PluginManager.h
  pluginmanager/include/ostrel/ServicerListener.h
  pluginmanager/include/ostrel/SharedLibraryHelper.h
  pluginmanager/include/ostrel/TrustedCertManager.h
  # the plugin manager's platform backend
  pluginmanager/${OSTREL_BACKEND}/include/ostrel/ModuleHandle.h
  pluginmanager/${OSTREL_BACKEND}/include/ostrel/ServicerListenerPlatform.h
  # servicer library
  servicer/include/ostrel/Servicer.h
  servicer/include/ostrel/ServicerC.h)

file(GLOB _ostrel_found_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/includes/ostrel/*.h
     ${PROJECT_SOURCE_DIR}/common/include/ostrel/*.h
     ${PROJECT_SOURCE_DIR}/pluginmanager/include/ostrel/*.h
     ${PROJECT_SOURCE_DIR}/pluginmanager/${OSTREL_BACKEND}/include/ostrel/*.h
     ${PROJECT_SOURCE_DIR}/servicer/include/ostrel/*.h)
set(_ostrel_unlisted ${_ostrel_found_headers})
list(REMOVE_ITEM _ostrel_unlisted ${OSTREL_PUBLIC_HEADERS})
set(_ostrel_missing ${OSTREL_PUBLIC_HEADERS})
list(REMOVE_ITEM _ostrel_missing ${_ostrel_found_headers})
if(_ostrel_unlisted OR _ostrel_missing)
  message(FATAL_ERROR "cmake/OstrelInstall.cmake: the installed headers differ from the public "
                      "roots. In a public root but not listed: ${_ostrel_unlisted}. Listed but "
                      "not in a public root: ${_ostrel_missing}")
endif()
list(TRANSFORM OSTREL_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _ostrel_header_files)
install(FILES ${_ostrel_header_files} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)

# CMake package: Ostrel::headers, Ostrel::common, Ostrel::pluginmanager,
# Ostrel::servicer, and ostrel_sign_library() (cmake/OstrelSign.cmake).
set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
install(EXPORT OstrelTargets NAMESPACE Ostrel:: DESTINATION ${OSTREL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OstrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/OstrelConfig.cmake
                              INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/OstrelSign.cmake
        DESTINATION ${OSTREL_CMAKE_DIR})

# pkg-config files, one per CMake target, with the same dependencies:
#   ostrel-headers   plugins (the header-only layer: interfaces, codec)
#   ostrel-common    the common library
#   ostrel           hosts (the plugin manager and the common library)
#   ostrel-servicer  out-of-process servicers
# The paths are written at install time from the prefix of that install, so
# a package installed under another root (dpkg -x, a staging folder) is found
# with PKG_CONFIG_SYSROOT_DIR as usual.
foreach(_pc ostrel-headers ostrel-common ostrel ostrel-servicer)
  install(CODE "
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
    set(LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    set(VERSION \"${PROJECT_VERSION}\")
    set(_out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${_pc}.pc\")
    message(STATUS \"Installing: \${_out}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/pkgconfig/${_pc}.pc.in\" \"\${_out}\" @ONLY)
    file(CHMOD \"\${_out}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
endforeach()
