# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS), before the
# packages are copied out. CPack's tarball gives each entry the owner of
# whoever packs it and takes their order from the file system, so that two
# users, or two file systems, give two tarballs. It is made again here from
# its own content with GNU tar: entries sorted by name, owned by root, all of
# the date cpack_options.cmake set in SOURCE_DATE_EPOCH, gzipped without a
# name or time stamp. The .deb and the .rpm need none of this: CPack writes
# the .deb's entries sorted and owned by root, and rpmbuild its own.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: '$ENV{SOURCE_DATE_EPOCH}'")
endif()
find_program(SSLPULL_TAR tar REQUIRED)
find_program(SSLPULL_GZIP gzip REQUIRED)

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  set(unpacked "${archive}.unpacked")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(COMMAND "${SSLPULL_TAR}" -xpzf "${archive}" -C "${unpacked}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB top RELATIVE "${unpacked}" "${unpacked}/*")
  list(SORT top)
  execute_process(COMMAND "${SSLPULL_TAR}" -C "${unpacked}" --create --format=gnu --sort=name
                          --owner=root:0 --group=root:0 --mtime=@$ENV{SOURCE_DATE_EPOCH}
                          --file=- -- ${top}
                  COMMAND "${SSLPULL_GZIP}" -9n
                  OUTPUT_FILE "${archive}.new" COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${archive}.new" "${archive}")
  file(REMOVE_RECURSE "${unpacked}")
endforeach()
