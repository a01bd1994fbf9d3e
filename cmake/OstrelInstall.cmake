# cmake --install: the libraries (plugin manager, common, servicer), their
# public headers under include/ostrel/, and a CMake package
# (find_package(Ostrel)).
include(CMakePackageConfigHelpers)

install(TARGETS pluginmanager ostrelcommon ostrel_servicer ostrel_headers
        EXPORT OstrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers: the ostrel/ folder of each library's public root, merged
# into include/ostrel/ and included as <ostrel/Name.h>. Internal headers
# (the rest of each library's folder) are not installed.
install(DIRECTORY
          ${PROJECT_SOURCE_DIR}/includes/ostrel
          ${PROJECT_SOURCE_DIR}/common/include/ostrel
          ${PROJECT_SOURCE_DIR}/pluginmanager/include/ostrel
          ${PROJECT_SOURCE_DIR}/pluginmanager/${OSTREL_BACKEND}/include/ostrel
          ${PROJECT_SOURCE_DIR}/servicer/include/ostrel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT OstrelTargets NAMESPACE Ostrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OstrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/OstrelConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
