# cmake --install: the libraries (plugin manager, common, servicer), their
# public headers flattened under include/ostrel/, and a CMake package
# (find_package(Ostrel)).
include(CMakePackageConfigHelpers)

install(TARGETS pluginmanager ostrelcommon ostrel_servicer ostrel_headers
        EXPORT OstrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers: every header of includes/, pluginmanager/ and common/, and
# of the platform backends only ModuleHandle.h (the loader's handle type) and
# ServicerListenerPlatform.h (the settings only that platform's listener has).
# They include one another by bare name, so the flat directory resolves them.
file(GLOB _ostrel_public_headers CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/includes/*.h
     ${PROJECT_SOURCE_DIR}/pluginmanager/*.h
     ${PROJECT_SOURCE_DIR}/pluginmanager/${OSTREL_BACKEND}/ModuleHandle.h
     ${PROJECT_SOURCE_DIR}/pluginmanager/OutOfProc/*.h
     ${PROJECT_SOURCE_DIR}/pluginmanager/OutOfProc/${OSTREL_BACKEND}/ServicerListenerPlatform.h
     ${PROJECT_SOURCE_DIR}/common/*.h
     ${PROJECT_SOURCE_DIR}/servicer/*.h)
install(FILES ${_ostrel_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)

install(EXPORT OstrelTargets NAMESPACE Ostrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OstrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/OstrelConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
