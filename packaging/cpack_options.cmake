# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): which install
# components each package holds, and where they go.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL Program Manual Debian)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL Program Manual License)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # Unpacked anywhere, by a user without root: bin/, share/ and the two texts
  # at the top, no /usr.
  set(CPACK_COMPONENTS_ALL Program Archive)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_ARCHIVE_FILE_NAME}")
endif()
