# Two Debian packages through CPack, one per install component:
#   cpack --config build/CPackConfig.cmake   (scripts/package.sh)
# writes build/packages/wirewatch-server_<version>_<arch>.deb and wirewatch-client_...

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Install prefix ${CMAKE_INSTALL_PREFIX}: Debian packages want -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wirewatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Wirewatch developers <wirewatch@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server client)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://wirewatch.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME wirewatch-server)
# Announces the server on the LAN; the server serves as well without it.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "tells the network whether the dial-up line is open
Wirewatch tells the computers of a small network whether the one computer
that owns the dial-up (PPP) line is online at this moment.

The server runs on that computer. It checks every few seconds whether a
dial-up connection is up, shows whether the lines are open in a small
window, and tells every Wirewatch client on the network over TCP. It can
let only chosen client addresses connect and keeps a history of refused
clients and connection errors. With avahi-daemon it announces itself on the
network (DNS-SD), so that the clients find it without being told its address.

The package also holds a systemd unit that runs the server without a
screen, as an unprivileged system service.")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME wirewatch-client)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "shows whether the network's dial-up line is open
Wirewatch tells the computers of a small network whether the one computer
that owns the dial-up (PPP) line is online at this moment.

The client sits in the desktop's notification area, starts at login, and
shows the line status that the Wirewatch server reports: a telephone with a
lifted green handset while the line is open, a red handset resting while it
is closed, and a red sign when the server cannot be reached.")

# What each package carries beyond the install rules: copyright, changelog, and
# its files in /etc marked as configuration, so that upgrades keep local edits.
set(generated ${PROJECT_BINARY_DIR}/dist)
set(server_conffiles ${WIREWATCH_SERVICE_SETTINGS})
set(client_conffiles ${WIREWATCH_AUTOSTARTDIR}/wirewatch-client.desktop)
foreach(program server client)
  string(TOUPPER ${program} component)
  set(WIREWATCH_PACKAGE wirewatch-${program})
  set(WIREWATCH_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
  configure_file(${dist}/changelog.in ${generated}/${program}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${generated}/${program}/changelog.Debian.gz
    COMMAND gzip -9 -n -c ${generated}/${program}/changelog.Debian > ${generated}/${program}/changelog.Debian.gz
    DEPENDS ${generated}/${program}/changelog.Debian
    COMMENT "Compressing the changelog of ${WIREWATCH_PACKAGE}")
  list(APPEND changelogs ${generated}/${program}/changelog.Debian.gz)
  install(FILES ${dist}/copyright ${generated}/${program}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${WIREWATCH_PACKAGE} COMPONENT ${program})

  list(JOIN ${program}_conffiles "\n" lines)
  file(WRITE ${generated}/${program}/conffiles "${lines}\n")
  set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA ${generated}/${program}/conffiles)
endforeach()
add_custom_target(dist_changelogs ALL DEPENDS ${changelogs})

# Lintian's remaining remarks that do not apply, each with its reason.
install(FILES ${dist}/lintian/wirewatch-server DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT server)
install(FILES ${dist}/lintian/wirewatch-client DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT client)

include(CPack)
