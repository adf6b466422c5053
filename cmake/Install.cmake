# Install rules: the programs, what they load at run time, and the files that a
# desktop, the manual and systemd read. Components "server" and "client" are the
# two Debian packages (cmake/Packaging.cmake).

# The date of the release PROJECT_VERSION, for the manual pages, metainfo and changelog.
set(WIREWATCH_RELEASE_DATE 2026-12-22)
set(WIREWATCH_CHANGELOG_DATE "Tue, 22 Dec 2026 00:00:00 +0000")

set(WIREWATCH_DATADIR ${CMAKE_INSTALL_DATADIR}/wirewatch)
set(WIREWATCH_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(WIREWATCH_AUTOSTARTDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
# The service's settings folder (/etc/wirewatch), the server's default with --service.
set(WIREWATCH_SERVICE_FOLDER ${CMAKE_INSTALL_FULL_SYSCONFDIR}/wirewatch)
set(WIREWATCH_SERVICE_SETTINGS ${WIREWATCH_SERVICE_FOLDER}/HKEY_LOCAL_MACHINE.reg)
target_compile_definitions(WW_server PRIVATE WIREWATCH_SERVICE_FOLDER="${WIREWATCH_SERVICE_FOLDER}")

# The installed programs find their data folder from where they stand.
file(RELATIVE_PATH data_from_program ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/wirewatch)
target_compile_definitions(platform PRIVATE WIREWATCH_DATA_FROM_PROGRAM="${data_from_program}")

set(dist ${PROJECT_SOURCE_DIR}/dist/linux)
set(generated ${PROJECT_BINARY_DIR}/dist)

foreach(program server client)
  install(TARGETS WW_${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${program})
  # A stripped install (the packages) also drops the compiler's notes, as Debian's own strip does.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/WW_${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${program})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/Wirewatch.html DESTINATION ${WIREWATCH_DATADIR} COMPONENT client)

# Each program's own icon in the sizes that icon themes name (hicolor's folders), each
# rendered from the drawing, besides the drawing itself.
set(WIREWATCH_ICON_SIZES 16 22 24 32 48 64 128 256)
set(program_icons)
foreach(program server client)
  foreach(size ${WIREWATCH_ICON_SIZES})
    set(icon ${generated}/icons/${size}x${size}/wirewatch-${program}.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/icons/${size}x${size}
      COMMAND ww_render ${PROJECT_SOURCE_DIR}/art/wirewatch-${program}.svg ${icon} all blended ${size} ${size}
      DEPENDS ww_render ${PROJECT_SOURCE_DIR}/art/wirewatch-${program}.svg
      COMMENT "Rendering the ${size}x${size} menu icon of the ${program}"
      VERBATIM)
    list(APPEND program_icons ${icon})
  endforeach()
endforeach()

# Manual pages go compressed, as Debian wants them.
set(manual_pages)
foreach(page WW_server.1 WW_client.1)
  configure_file(${dist}/${page}.in ${generated}/${page} @ONLY)
  add_custom_command(OUTPUT ${generated}/${page}.gz
    COMMAND gzip -9 -n -c ${generated}/${page} > ${generated}/${page}.gz
    DEPENDS ${generated}/${page} ${dist}/${page}.in
    COMMENT "Compressing the manual page ${page}")
  list(APPEND manual_pages ${generated}/${page}.gz)
endforeach()
add_custom_target(dist_files ALL DEPENDS ${program_icons} ${manual_pages})

configure_file(${dist}/wirewatch-server.service.in ${generated}/wirewatch-server.service @ONLY)

foreach(program server client)
  set(id org.example.wirewatch.${program})
  configure_file(${dist}/${id}.metainfo.xml.in ${generated}/${id}.metainfo.xml @ONLY)
  install(FILES ${generated}/${id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT ${program})
  # The picture that the metainfo's screenshot shows (from the web site, as AppStream wants it).
  install(FILES ${dist}/screenshots/${program}.png DESTINATION ${WIREWATCH_DATADIR}/screenshots COMPONENT ${program})
  install(FILES ${dist}/wirewatch-${program}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    COMPONENT ${program})
  install(FILES ${PROJECT_SOURCE_DIR}/art/wirewatch-${program}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ${program})
  foreach(size ${WIREWATCH_ICON_SIZES})
    install(FILES ${generated}/icons/${size}x${size}/wirewatch-${program}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT ${program})
  endforeach()
endforeach()
# The tray's pictures, which its icon and its popups ask the icon theme for by
# their drawings' names.
foreach(state open closed broken)
  install(FILES ${PROJECT_SOURCE_DIR}/art/wirewatch-${state}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/status COMPONENT client)
endforeach()
install(FILES ${generated}/WW_server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES ${generated}/WW_client.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)

install(FILES ${generated}/wirewatch-server.service DESTINATION ${WIREWATCH_UNITDIR} COMPONENT server)
install(FILES ${dist}/HKEY_LOCAL_MACHINE.reg DESTINATION ${WIREWATCH_SERVICE_FOLDER} COMPONENT server)
install(FILES ${dist}/wirewatch-client-autostart.desktop DESTINATION ${WIREWATCH_AUTOSTARTDIR}
  RENAME wirewatch-client.desktop COMPONENT client)

foreach(program server client)
  install(FILES ${dist}/bash-completion/WW_${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    COMPONENT ${program})
endforeach()
# The status bar, monitoring and cron examples of the client's manual page.
install(DIRECTORY ${dist}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/wirewatch-client/examples COMPONENT client)
