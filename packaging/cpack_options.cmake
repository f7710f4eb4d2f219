# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): the packages'
# date, which install components each package holds, and where they go.

# One date for everything in the packages that carries one (each file's time,
# the .rpm's build time), so that the same source gives the same bytes
# wherever and whenever it is packaged. It is SOURCE_DATE_EPOCH when the
# caller sets it; else the date of the last commit, when the source tree is a
# git checkout of its own; else, for a tree exported without its history,
# the date of the newest entry of packaging/debian/changelog. Set in cpack's
# environment, it reaches CMake's archive writer, rpmbuild and the tarball's
# script (reproducible_tarball.cmake) alike.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(_sslpull_epoch "")
  execute_process(COMMAND git -C "${CPACK_SSLPULL_SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE _sslpull_top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _sslpull_status ERROR_QUIET)
  # A tree unpacked inside some other checkout takes nothing from its history.
  if(_sslpull_status EQUAL 0)
    file(REAL_PATH "${_sslpull_top}" _sslpull_top)
    file(REAL_PATH "${CPACK_SSLPULL_SOURCE_DIR}" _sslpull_source)
    if(_sslpull_top STREQUAL _sslpull_source)
      execute_process(COMMAND git -C "${CPACK_SSLPULL_SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE _sslpull_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
    endif()
  endif()
  if(NOT _sslpull_epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_SSLPULL_SOURCE_DIR}/packaging/debian/changelog" _sslpull_trailer
         REGEX "^ -- .*>  " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" _sslpull_date "${_sslpull_trailer}")
    execute_process(COMMAND date -u -d "${_sslpull_date}" +%s
                    OUTPUT_VARIABLE _sslpull_epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT _sslpull_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no date for the packages: neither git nor packaging/debian/changelog "
                        "gave one; set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${_sslpull_epoch}")
endif()
# rpmbuild dates a changelog entry at noon of its day, in local time.
set(ENV{TZ} UTC0)

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL Program Manual Debian Guides)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL Program Manual License Guides)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # Unpacked anywhere, by a user without root: bin/, share/ and the two texts
  # at the top, no /usr.
  set(CPACK_COMPONENTS_ALL Program Archive)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_ARCHIVE_FILE_NAME}")
endif()
