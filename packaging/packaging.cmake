# What `cmake --install` puts in place, and the three packages that CPack makes
# of it: the .deb, the .rpm and a tarball for a user without root.
#
# The files are split into install components, so that each package takes the
# ones its format wants (cpack_options.cmake beside this file picks them):
#
#   Program  bin/sslpull                                  every package
#   Manual   share/man/man1/sslpull.1.gz (gzip -9n)       .deb, .rpm, install
#   License  share/doc/sslpull/LICENSE, THIRD-PARTY-NOTICES .rpm (%license), install
#   Guides   share/doc/sslpull/deployment.md, implantacao.md, .deb, .rpm (%doc), install
#            reference.md, report.schema.json
#   Debian   share/doc/sslpull/copyright, changelog.gz,   .deb only
#            THIRD-PARTY-NOTICES,
#            share/lintian/overrides/sslpull
#   Archive  share/man/man1/sslpull.1, README.md, docs/deployment.md,        tarball only
#            docs/implantacao.md, docs/reference.md,
#            docs/report.schema.json, LICENSE,
#            THIRD-PARTY-NOTICES
#
# A plain `cmake --install` takes Program, Manual, License and Guides; Debian and
# Archive are left out of it.

include(GNUInstallDirs)

# A copy built to run some other panel tool (the demo's stand-in, say) would
# run whatever stands at that path for every user of the server. It may be
# built and run in place, never installed or packaged; the refusal comes
# before any file is copied, in every component, since CPack installs the
# components one by one.
set(_sslpull_components Program Manual License Guides Debian Archive)
if(NOT SSLPULL_UAPI_PATH STREQUAL "/usr/bin/uapi")
  string(CONCAT _sslpull_refusal
         "this build runs ${SSLPULL_UAPI_PATH} as the panel tool, not /usr/bin/uapi: it is not "
         "for installing or packaging. Use a build directory configured without -DSSLPULL_UAPI_PATH.")
  foreach(_component IN LISTS _sslpull_components)
    install(CODE "message(FATAL_ERROR [==[${_sslpull_refusal}]==])" COMPONENT ${_component})
  endforeach()
endif()

# The manual page and the Debian changelog, compressed as the distributions
# want them: the best compression, and no file name or time stamp inside, so
# that the same source always gives the same bytes.
find_program(SSLPULL_GZIP gzip REQUIRED)
set(_sslpull_man_gz ${PROJECT_BINARY_DIR}/packaging/sslpull.1.gz)
set(_sslpull_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
# gzip -9n of a file of the source tree.
function(sslpull_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c [["$0" -9n -c "$1" > "$2"]] ${SSLPULL_GZIP}
                             ${PROJECT_SOURCE_DIR}/${source} ${output}
                     DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
endfunction()
sslpull_gzip(man/sslpull.1 ${_sslpull_man_gz})
sslpull_gzip(packaging/debian/changelog ${_sslpull_changelog_gz})
add_custom_target(sslpull_compressed_docs ALL DEPENDS ${_sslpull_man_gz} ${_sslpull_changelog_gz})

# Directories are made 0755 whatever the umask of whoever installs or packs;
# the files' modes are set by each rule already.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS sslpull RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Program)
install(FILES ${_sslpull_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Manual)
# The program carries libyaml and the C and C++ runtimes, whose notices go with
# every copy of it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT License)
# The .deb's copyright file holds the licences; the runtimes' notices, which
# it does not repeat, go beside it as they go in every other package.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_sslpull_changelog_gz}
              ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sslpull
        COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/man/sslpull.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT Archive EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES DESTINATION .
        COMPONENT Archive EXCLUDE_FROM_ALL)
# The deployment guide, in English and in Portuguese, which the manual page
# names, the English reference, and the schema of the -json report, which the
# reference and the README name. The README links to them by their place in
# the source tree, as the tarball keeps it.
set(_sslpull_guides ${PROJECT_SOURCE_DIR}/docs/deployment.md
                    ${PROJECT_SOURCE_DIR}/docs/implantacao.md
                    ${PROJECT_SOURCE_DIR}/docs/reference.md
                    ${PROJECT_SOURCE_DIR}/docs/report.schema.json)
install(FILES ${_sslpull_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Guides)
install(FILES ${_sslpull_guides} DESTINATION docs COMPONENT Archive EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME sslpull)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sslpull authors")
# No real mailbox or web site belongs to the project yet; .invalid can never
# resolve, so the placeholder cannot send anyone to a stranger's host.
set(CPACK_PACKAGE_CONTACT "sslpull authors <maintainers@sslpull.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Saves a domain's SSL certificate and private key from the hosting panel")
# Lines of at most 72 columns: the distributions' checkers want 80 at most.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "For the user of a hosting account: asks the hosting panel's\n"
    "command-line tool, /usr/bin/uapi, for the best SSL certificate\n"
    "installed for a domain and writes the certificate and its private key\n"
    "to DOMAIN.crt and DOMAIN.key, and the authority's chain, when there\n"
    "is one, to DOMAIN.ca-bundle, in ~/ssl/personal or a directory given\n"
    "with -path. The key file is created readable by its owner only.\n"
    "Messages are in Portuguese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB RPM TGZ)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake)
set(CPACK_SSLPULL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# CPack's tarball is made again with its entries sorted and owned by root.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/reproducible_tarball.cmake)
# One package per generator, holding the components that generator takes.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

# dpkg-shlibdeps reads the binary's needs, so the dependencies name exactly the
# shared libraries it links: none for the statically linked program.
# The project makes its own .deb, so the package is native: no Debian
# revision in the version, and the changelog is changelog.gz.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# rpmbuild's automatic requirements (AutoReq in packaging/rpm/rpmbuild.in) do
# for the rpm what dpkg-shlibdeps does for the deb: the libraries and symbol
# versions the binary uses.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
# CPackRPM does not take the common description by itself.
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/sslpull/LICENSE"
                            "%license /usr/share/doc/sslpull/THIRD-PARTY-NOTICES"
                            "%doc /usr/share/doc/sslpull/deployment.md"
                            "%doc /usr/share/doc/sslpull/implantacao.md"
                            "%doc /usr/share/doc/sslpull/reference.md"
                            "%doc /usr/share/doc/sslpull/report.schema.json")
# The manual directories belong to the system, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# The files belong in /usr; nothing is gained by moving them.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The project's own input for rpmbuild, in place of CPack's, and its own
# changelog, in place of CPack's stand-in; each release adds an entry to it as
# to the Debian one, of the same date.
set(CPACK_RPM_USER_BINARY_SPECFILE ${PROJECT_SOURCE_DIR}/packaging/rpm/rpmbuild.in)
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/changelog)
# rpmbuild takes the static PIE's symbol hash table for a need of the system's
# loader, rtld(GNU_HASH); no loader ever reads it, the program relocating
# itself.
if(SSLPULL_LINK STREQUAL "static-pie")
  set(CPACK_RPM_SPEC_MORE_DEFINE "%global __requires_exclude ^rtld[(]GNU_HASH[)]$")
endif()

# The tarball: sslpull-VERSION-linux-ARCH.tar.gz, its files under one
# directory of the same name (set per generator in cpack_options.cmake).
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _sslpull_platform)
set(CPACK_ARCHIVE_FILE_NAME "sslpull-${PROJECT_VERSION}-${_sslpull_platform}")

include(CPack)
