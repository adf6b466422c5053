# Two Debian packages through CPack, one per install component:
#   cpack --config build/CPackConfig.cmake   (scripts/package.sh)
# writes build/packages/wirewatch-server_<version>_<arch>.deb and wirewatch-client_...

# The packages are laid out for /usr whatever prefix this build has: a build for
# another prefix makes them from a tree of its own, configured for /usr, with the
# programs and their files only (target package_tree; the dist tests use it too).
set(package_autostartdir /etc/xdg/autostart)
set(package_service_settings /etc/wirewatch/HKEY_LOCAL_MACHINE.reg)
set(WIREWATCH_PACKAGE_LAYOUT
  WW_BINDIR=/usr/bin WW_DATADIR=/usr/share WW_MANDIR=/usr/share/man WW_UNITDIR=/usr/lib/systemd/system
  WW_AUTOSTARTDIR=${package_autostartdir} WW_SERVICE_SETTINGS=${package_service_settings})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(WIREWATCH_PACKAGE_TREE ${PROJECT_BINARY_DIR})
  # The layout above is this build's own: they must not drift apart.
  set(this_layout
    WW_BINDIR=${CMAKE_INSTALL_FULL_BINDIR} WW_DATADIR=${CMAKE_INSTALL_FULL_DATADIR} WW_MANDIR=${CMAKE_INSTALL_FULL_MANDIR}
    WW_UNITDIR=${WIREWATCH_UNITDIR} WW_AUTOSTARTDIR=${WIREWATCH_AUTOSTARTDIR} WW_SERVICE_SETTINGS=${WIREWATCH_SERVICE_SETTINGS})
  if(NOT this_layout STREQUAL WIREWATCH_PACKAGE_LAYOUT)
    message(FATAL_ERROR "The packages' layout differs from a /usr build's: ${this_layout}")
  endif()
else()
  set(WIREWATCH_PACKAGE_TREE ${PROJECT_BINARY_DIR}/package-tree)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  add_custom_target(package_tree
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${WIREWATCH_PACKAGE_TREE} -G ${CMAKE_GENERATOR}
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCMAKE_INSTALL_PREFIX=/usr -DWIREWATCH_PROGRAMS_ONLY=ON
    COMMAND ${CMAKE_COMMAND} --build ${WIREWATCH_PACKAGE_TREE} --parallel ${cores}
    COMMENT "Building the programs for the /usr packages in ${WIREWATCH_PACKAGE_TREE}"
    VERBATIM)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${WIREWATCH_PACKAGE_TREE};${PROJECT_NAME};ALL;/")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wirewatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Wirewatch developers <wirewatch@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server client)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${WIREWATCH_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The icon theme that the programs' icons are installed into, and the icon engine by
# which Qt reads its drawings (SVG).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "hicolor-icon-theme, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME wirewatch-server)
# Announces the server on the LAN; the server serves as well without it.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS avahi-daemon)
# The MQTT bridge: shlibdeps finds the library, but the system's CAs for TLS came with 2.0.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libmosquitto1 (>= 2.0)")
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
# Finds the servers on the LAN; an address typed in works as well without it.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "shows whether the network's dial-up line is open
Wirewatch tells the computers of a small network whether the one computer
that owns the dial-up (PPP) line is online at this moment.

The client sits in the desktop's notification area, starts at login, and
shows the line status that the Wirewatch server reports: a telephone with a
lifted green handset while the line is open, a red handset resting while it
is closed, and a red sign when the server cannot be reached.")

# What each package carries beyond the install rules: copyright, changelog, its
# files in /etc marked as configuration, so that upgrades keep local edits, and
# its maintainer scripts (the service's unit, the client's autostart entry).
set(generated ${PROJECT_BINARY_DIR}/dist)
set(server_conffiles ${package_service_settings})
set(client_conffiles ${package_autostartdir}/wirewatch-client.desktop)
set(server_scripts postinst prerm postrm)
set(client_scripts preinst postrm)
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
  set(scripts)
  foreach(script ${${program}_scripts})
    configure_file(${dist}/maintainer/wirewatch-${program}.${script} ${generated}/${program}/${script} COPYONLY)
    list(APPEND scripts ${generated}/${program}/${script})
  endforeach()
  set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA ${generated}/${program}/conffiles ${scripts})
endforeach()
add_custom_target(dist_changelogs ALL DEPENDS ${changelogs})

# Lintian's remaining remarks that do not apply, each with its reason.
install(FILES ${dist}/lintian/wirewatch-server DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT server)
install(FILES ${dist}/lintian/wirewatch-client DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT client)

include(CPack)
