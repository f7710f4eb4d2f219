# What `cmake --install` puts in place, and the .deb and .rpm that CPack makes
# of it: the program and its manual page, nothing else.

include(GNUInstallDirs)

# A copy built to run some other panel tool (the demo's stand-in, say) would
# run whatever stands at that path for every user of the server. It may be
# built and run in place, never installed or packaged; the refusal comes
# before any file is copied.
if(NOT SSLPULL_UAPI_PATH STREQUAL "/usr/bin/uapi")
  string(CONCAT _sslpull_refusal
         "this build runs ${SSLPULL_UAPI_PATH} as the panel tool, not /usr/bin/uapi: it is not "
         "for installing or packaging. Use a build directory configured without -DSSLPULL_UAPI_PATH.")
  install(CODE "message(FATAL_ERROR [==[${_sslpull_refusal}]==])")
endif()

install(TARGETS sslpull RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/sslpull.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME sslpull)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sslpull")
# No real mailbox or web site belongs to the project yet; .invalid can never
# resolve, so the placeholder cannot send anyone to a stranger's host.
set(CPACK_PACKAGE_CONTACT "sslpull maintainers <maintainers@sslpull.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Saves a domain's SSL certificate and private key from the hosting panel")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "For the user of a hosting account: asks the hosting panel's command-line tool, "
    "/usr/bin/uapi, for the best SSL certificate installed for a domain and writes the "
    "certificate and its private key to DOMAIN.crt and DOMAIN.key, in ~/ssl/personal or a "
    "directory given with -path. The key file is created readable by its owner only. "
    "Messages are in Portuguese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB RPM)

# dpkg-shlibdeps reads the binary's needs, so the dependencies name exactly the
# shared libraries it links: the C library, and the C++ runtime or libyaml
# only when they were linked shared.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# rpmbuild's automatic requirements do for the rpm what dpkg-shlibdeps does for
# the deb: the libraries and symbol versions the binary uses.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_AUTOREQ yes)
# CPackRPM does not take the common description by itself.
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The files belong in /usr; nothing is gained by moving them.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The binary is stripped and no debuginfo package is made, so the build-id
# links rpmbuild would add under /usr/lib/.build-id lead nowhere.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")

include(CPack)
