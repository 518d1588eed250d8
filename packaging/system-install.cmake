# Run by `cmake --install` (and so by cpack) after the files: the steps a system install needs
# besides copying. RUNTALLY_LIBDIR, RUNTALLY_UNITS and RUNTALLY_SOURCE_DIR come from CMakeLists.txt.

# libtpx is found by the loader only once ldconfig has seen it. dpkg runs ldconfig itself
# (the package's trigger), so this is for a direct install, as root, into a directory the
# loader searches (such as /usr/local/lib); anywhere else LD_LIBRARY_PATH or -rpath finds it.
set(_libdir "${CMAKE_INSTALL_PREFIX}/${RUNTALLY_LIBDIR}")
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(_ldconfig ldconfig PATHS /sbin /usr/sbin)
  if(_uid STREQUAL "0" AND _ldconfig)
    # "-v -N -X" lists the directories ldconfig searches, as "DIR: (from ...)", changing nothing.
    execute_process(COMMAND "${_ldconfig}" -v -N -X OUTPUT_VARIABLE _dirs ERROR_QUIET)
    string(REGEX MATCHALL "(^|\n)/[^:\n]*:" _dirs "${_dirs}")
    string(REGEX REPLACE "(^|\n)(/[^:\n]*):" "\\2" _dirs "${_dirs}")
    get_filename_component(_real "${_libdir}" REALPATH)
    set(_searched FALSE)
    foreach(_dir IN LISTS _dirs)
      get_filename_component(_dir "${_dir}" REALPATH)
      if(_dir STREQUAL _real)
        set(_searched TRUE)
      endif()
    endforeach()
    if(_searched)
      message(STATUS "Running ldconfig: ${_libdir} is searched by the loader")
      execute_process(COMMAND "${_ldconfig}")
    endif()
  endif()
endif()

# A system install (prefix /usr, as the Debian package has) also puts the settings where the
# program reads them, the systemd units into the system's unit directory, and the package's
# lintian overrides beside the others. Under another prefix they stay examples in the doc
# directory: their paths name /etc/runtally and /usr/bin/runtally.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  return()
endif()
file(INSTALL ${RUNTALLY_UNITS} DESTINATION /usr/lib/systemd/system)
# Settings someone already has are theirs: a direct install does not replace them (dpkg asks).
foreach(_name runtally.properties VexTrace.properties)
  if(NOT EXISTS "$ENV{DESTDIR}/etc/runtally/${_name}")
    file(INSTALL "${RUNTALLY_SOURCE_DIR}/examples/${_name}" DESTINATION /etc/runtally)
  endif()
endforeach()
file(INSTALL "${RUNTALLY_SOURCE_DIR}/packaging/lintian/runtally" DESTINATION /usr/share/lintian/overrides)
