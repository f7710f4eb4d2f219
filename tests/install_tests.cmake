# Tests of what reaches a server: the manual page, the program's shared
# libraries and the packages. Shell scripts; each exits 77 to be skipped when a
# tool it needs is missing.

add_test(NAME man_page
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man_page_test.sh ${PROJECT_SOURCE_DIR}/man/sslpull.1
                 $<TARGET_FILE:sslpull> $<TARGET_FILE:sslpull_under_test> ${PROJECT_VERSION}
                 $<TARGET_FILE:fake_uapi>)
set_tests_properties(man_page PROPERTIES SKIP_RETURN_CODE 77)

# The documents' commands: every sh block parses, and the renewal recipes of
# README.md and docs/deployment.md run against the sample panel, through the
# copy of the program that runs ./uapi.
add_test(NAME guide
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/guide_test.sh ${PROJECT_SOURCE_DIR}
                 $<TARGET_FILE:sslpull_under_test>)
set_tests_properties(guide PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The program's ELF facts: a static PIE, no interpreter, no shared library, no
# NSS; a dynamic build needs no C library newer than it claims.
add_test(NAME elf_facts
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/elf_facts_test.sh $<TARGET_FILE:sslpull>
                 ${SSLPULL_LINK} ${SSLPULL_GLIBC_CLAIM})
set_tests_properties(elf_facts PROPERTIES SKIP_RETURN_CODE 77)

# The .deb, the .rpm and the tarball. CPack builds the tree's preinstall target
# before packing, so two runs at once would run two builds in one tree.
# package_lintian and package_rpmlint run the distributions' checkers on the
# .deb and the .rpm; each is skipped where its checker is not installed.
foreach(kind deb rpm tgz lintian rpmlint)
  add_test(NAME package_${kind}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${kind} ${CMAKE_CPACK_COMMAND}
                   ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
                   ${SSLPULL_LINK})
  set_tests_properties(package_${kind} PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK cpack
                                                  TIMEOUT 300)
endforeach()

# Two clones of the last commit, packaged one after the other by
# scripts/package, give the same bytes. It packs too, so it takes the same
# lock; each clone builds a release program of its own.
add_test(NAME reproducible_packages
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/reproducible_packages_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(reproducible_packages PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK cpack
                                                      TIMEOUT 900)
