# What is installed besides the executable, and the Debian package made of
# it. Only dispvop, its man page, its documentation and the recipes are
# installed, and the helper that shows the recipes' names on a terminal:
# test binaries, mkvop, refuse and the static libraries have no install
# rules.

find_program(GZIP_PROGRAM gzip REQUIRED)

# Directories made by the install get 0755 whatever the umask, in a prefix
# and in the package alike.
set(dispvop_dir_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${dispvop_dir_permissions})

# Compressed at build time with gzip -9n, as Debian ships them: -n leaves
# out the name and time stamp, so the same text gives the same bytes.
function(dispvop_gzip source output)
  get_filename_component(dir ${output} DIRECTORY)
  string(REGEX REPLACE "[.]gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${GZIP_PROGRAM} -9nf ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()

set(dispvop_man_gz ${PROJECT_BINARY_DIR}/man/dispvop.1.gz)
set(dispvop_changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
dispvop_gzip(${PROJECT_SOURCE_DIR}/man/dispvop.1 ${dispvop_man_gz})
dispvop_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${dispvop_changelog_gz})
add_custom_target(dispvop_docs ALL DEPENDS ${dispvop_man_gz} ${dispvop_changelog_gz})

# Strip as Debian does: a plain strip leaves the compiler's .comment.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:dispvop>\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/dispvop/$<TARGET_FILE_NAME:show_names>\")
  endif()")

install(FILES ${dispvop_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${dispvop_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's recipes, as Debian places examples: run with sh, so 0644.
install(FILES ${PROJECT_SOURCE_DIR}/examples/incomplete.sh ${PROJECT_SOURCE_DIR}/examples/complete.sh
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "dispvop authors <dispvop@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"While the volumes of a multi-volume vop file are restored, the file being
rebuilt ends in a 260-byte ID block that records the restored file's name,
size, date and time, and which volumes are already in place.
dispvop reads that block from each file named and prints the file's name,
date and time, and the lists of restored and missing volumes, or a short
message when the file is not such a file. It only reads files.")
set(CPACK_STRIP_FILES ON)
# The package's version: the tool's version (the one its usage banner
# prints), then +N for the Nth package of that same version whose installed
# files changed (1:0.02+1 installs the recipes; 1:0.02 did not; 1:0.02+2
# adds their helper show-names). N starts
# again, left out, when the tool's version rises. packaging/changelog's top
# entry carries it (install_layout checks).
set(dispvop_package_revision 2)
set(dispvop_deb_version ${PROJECT_VERSION})
if(dispvop_package_revision)
  string(APPEND dispvop_deb_version "+${dispvop_package_revision}")
endif()
set(CPACK_DEBIAN_PACKAGE_VERSION ${dispvop_deb_version})
# Named package_version_architecture.deb, the epoch left out as Debian
# leaves it out of file names (CPack's default name would hold its colon).
find_program(DPKG_PROGRAM dpkg)
if(DPKG_PROGRAM)
  execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                  OUTPUT_VARIABLE dispvop_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${dispvop_deb_arch})
  set(CPACK_DEBIAN_FILE_NAME dispvop_${dispvop_deb_version}_${dispvop_deb_arch}.deb)
else()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Packages were once numbered 0.2.0, which dpkg ranks above 0.02: the epoch
# keeps every version from 0.02 on above that one.
set(CPACK_DEBIAN_PACKAGE_EPOCH 1)
set(dispvop_package_version ${CPACK_DEBIAN_PACKAGE_EPOCH}:${dispvop_deb_version})
include(CPack)

if(BUILD_TESTING)
  set(checks ${PROJECT_SOURCE_DIR}/tests/packaging)
  # The examples of the man page, the README and docs/building.md run the
  # built programs, through the emulator in a cross build; the README's
  # first ones in a copy of the checkout, which they must leave clean.
  add_test(NAME examples
    COMMAND sh ${checks}/examples.sh ${PROJECT_SOURCE_DIR}/man/dispvop.1 ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/docs/building.md $<TARGET_FILE:dispvop> $<TARGET_FILE:mkvop>
            $<TARGET_FILE:show_names> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(examples PROPERTIES LABELS docs)
  # The page's markup and the installed layout are the same for every
  # target and run no target code: a cross build leaves them to the native.
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME man_lint
      COMMAND sh ${checks}/man-lint.sh ${PROJECT_SOURCE_DIR}/man/dispvop.1 ${PROJECT_VERSION})
    add_test(NAME install_layout
      COMMAND sh ${checks}/install-layout.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
              ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${dispvop_package_version})
    set_tests_properties(man_lint PROPERTIES SKIP_RETURN_CODE 77 LABELS man)
    dispvop_skip_reasons(man_lint)
    set_tests_properties(install_layout PROPERTIES LABELS install RESOURCE_LOCK install_manifest)
  endif()

  # The built and the installed tool carry the hardening: in the native
  # optimised builds, where fortify is on and hardening-check can read the
  # binary.
  if(dispvop_hardened AND NOT CMAKE_CROSSCOMPILING
     AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    add_test(NAME hardening
      COMMAND sh ${checks}/hardening.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
              $<TARGET_FILE:dispvop> ${PROJECT_SOURCE_DIR}/docs/building.md ${PROJECT_SOURCE_DIR}/.ci/run)
    # Both tests install from this build directory, which writes its
    # install_manifest.txt.
    set_tests_properties(hardening PROPERTIES SKIP_RETURN_CODE 77 LABELS install
                         RESOURCE_LOCK install_manifest)
    dispvop_skip_reasons(hardening)
  endif()

  # Building and linting the package needs dpkg-dev, file and lintian and
  # takes seconds where the rest takes a fraction of one, so it runs where
  # asked for: the package preset turns it on.
  option(DISPVOP_CHECK_PACKAGE "Test the Debian package (needs dpkg-dev, file, lintian)" OFF)
  if(DISPVOP_CHECK_PACKAGE)
    add_test(NAME package_deb
      COMMAND sh ${checks}/deb-check.sh ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
              ${PROJECT_SOURCE_DIR} ${dispvop_package_version})
    set_tests_properties(package_deb PROPERTIES SKIP_RETURN_CODE 77 LABELS package TIMEOUT 300)
    dispvop_skip_reasons(package_deb)
  endif()
endif()
