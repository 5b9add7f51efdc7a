# Installing (cmake --install) and the Debian package (cpack -G DEB).
#
# The unit file names the program by the prefix in force when it is
# installed: /usr for the package, /usr/local (or --prefix) for a plain
# install, so both start the program they installed.

install(TARGETS morvelin-host RUNTIME DESTINATION bin)

set(MORVELIN_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
install(CODE "
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  set(MORVELIN_BINARY \"\${CMAKE_INSTALL_PREFIX}/bin/morvelin-host\")
  message(STATUS \"Installing: \${unit_dir}/morvelin-host.service\")
  configure_file(\"${MORVELIN_PACKAGING}/morvelin-host.service.in\"
                 \"\${unit_dir}/morvelin-host.service\" @ONLY)
  file(CHMOD \"\${unit_dir}/morvelin-host.service\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # An operator's settings are never overwritten by a plain install; the
  # package's copy is a conffile, which dpkg looks after.
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/morvelin-host.env\")
    file(INSTALL \"${MORVELIN_PACKAGING}/morvelin-host.env\" DESTINATION /etc
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")

# Debian wants the change log and the copyright notice beside the package's
# other documents, the change log compressed reproducibly.
set(MORVELIN_DOC share/doc/morvelin-host)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nc ${MORVELIN_PACKAGING}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${MORVELIN_PACKAGING}/changelog VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/morvelin-host.1.gz
  COMMAND gzip -9nc ${MORVELIN_PACKAGING}/morvelin-host.1 > ${CMAKE_BINARY_DIR}/morvelin-host.1.gz
  DEPENDS ${MORVELIN_PACKAGING}/morvelin-host.1 VERBATIM)
add_custom_target(morvelin-docs ALL
  DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_BINARY_DIR}/morvelin-host.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/morvelin-host.1.gz DESTINATION share/man/man1
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${MORVELIN_PACKAGING}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${MORVELIN_DOC}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvelin-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Morvelin Party host maintainers <maintainers@users.noreply.c-seed-72539af8.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "member-run host for the records of the Morvelin Party")
# CPack puts the summary first and indents these lines under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A Nostr relay (NIP-01, NIP-11, NIP-42) that stores only the party's records
under the party's write rules, keeps them in SQLite and copies them from the
other hosts until every copy has the same fingerprint. Runs as the systemd
service morvelin-host.")
# The package is for the computer the program was built for, which a cross
# build doesn't run on: its architecture comes from the target's multiarch
# triplet, not from the building machine.
execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE MORVELIN_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE arch_status)
if(NOT arch_status EQUAL 0 OR MORVELIN_DEB_ARCH STREQUAL "")
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "dpkg-architecture (dpkg-dev) names the package's architecture of a cross build")
  endif()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MORVELIN_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MORVELIN_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Debian's Tor, found as /usr/bin/tor beside the program, spares the host
# downloading the Tor Project's bundle.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tor")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://morvelin-party.example/host.html")
# Files in /etc are the operator's once installed: conffiles.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/morvelin-host.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${MORVELIN_PACKAGING}/postinst ${MORVELIN_PACKAGING}/prerm ${MORVELIN_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
# Only the program, not the tests and benchmarks that share this project.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)

# The package built from this tree and looked into: files, modes, conffiles,
# maintainer scripts, the unit file, lintian.
add_test(NAME package COMMAND bash ${MORVELIN_PACKAGING}/check-package.sh ${CMAKE_BINARY_DIR}
                                   ${CMAKE_SOURCE_DIR} ${MORVELIN_DEB_ARCH})
