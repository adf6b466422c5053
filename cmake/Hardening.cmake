# The hardening that Debian builds its packages with: stack protector, checked
# format strings, fortified functions, relocations read-only and bound at start.
# The flags come from dpkg-buildflags where it is there; optimisation, debug
# information and source paths stay the build type's.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: built without Debian's hardening flags")
  return()
endif()

function(ww_debian_flags kind out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-g$|^-O|^-ffile-prefix-map=")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

ww_debian_flags(CPPFLAGS preprocessor)
ww_debian_flags(CXXFLAGS compiler)
ww_debian_flags(LDFLAGS linker)
# Fortified functions need an optimised build; without one the compiler warns.
list(FILTER preprocessor EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
add_compile_options(${compiler} ${preprocessor} $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(${linker})
