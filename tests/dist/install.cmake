# Installs the build tree BUILD into the empty folder ROOT, as a package would lay it out.
file(REMOVE_RECURSE ${ROOT})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${ROOT} ${CMAKE_COMMAND} --install ${BUILD}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
