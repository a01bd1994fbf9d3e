# `make package`: one Debian package of everything `cmake --install`
# installs (the host, the tools, the libraries, the headers and CMake
# package, the systemd units and the sysusers.d/tmpfiles.d entries), with
# maintainer scripts that create the host's account and folders.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "Ostrel project")
set(CPACK_PACKAGE_CONTACT "Ostrel maintainers <ostrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plugin manager for a host service, with its reference host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The headers include ZeroMQ's C++ binding and glog; a program built against
# them needs their development packages too, but the host does not, so they
# are only suggested.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cppzmq-dev, libgoogle-glog-dev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/deploy/debian/postinst"
    "${PROJECT_SOURCE_DIR}/deploy/debian/prerm"
    "${PROJECT_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# No stripping: strip would cut the signature off a signed file.
set(CPACK_STRIP_FILES OFF)
include(CPack)
