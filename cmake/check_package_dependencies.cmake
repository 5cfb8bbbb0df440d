# Run by cpack after staging the files of the Debian package and before
# making it (CPACK_PRE_BUILD_SCRIPTS); also runs on its own:
#   cmake -DCPACK_TEMPORARY_DIRECTORY=<staging> -DCPACK_TOPLEVEL_DIRECTORY=<work>
#         -P check_package_dependencies.cmake
#
# Every shared library the packaged programs load must belong to a Debian
# package, or the package installs without what it needs to run. CPack runs
# dpkg-shlibdeps with --ignore-missing-info, which lets such a library pass
# in silence; here it runs without, and any library it cannot resolve stops
# the package build.
foreach(var CPACK_TEMPORARY_DIRECTORY CPACK_TOPLEVEL_DIRECTORY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_package_dependencies.cmake: ${var} is not set")
  endif()
endforeach()
find_program(ORVANE_SHLIBDEPS dpkg-shlibdeps)
if(NOT ORVANE_SHLIBDEPS)
  message(FATAL_ERROR
    "dpkg-shlibdeps not found (Debian package dpkg-dev): the package's run-time dependencies "
    "cannot be worked out, so no package is made")
endif()

# The programs: every ELF file staged (symbolic links are the files they
# point to).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(binaries "")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND binaries "${file}")
  endif()
endforeach()
if(NOT binaries)
  message(FATAL_ERROR "No programs found in ${CPACK_TEMPORARY_DIRECTORY}: nothing to package")
endif()

# dpkg-shlibdeps wants a debian/control beside it (an empty one will do) and
# a DEBIAN directory at the root of the package's files.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/orvane-dependency-check")
set(package_root "${CPACK_TEMPORARY_DIRECTORY}/DEBIAN")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
set(made_package_root FALSE)
if(NOT EXISTS "${package_root}")
  file(MAKE_DIRECTORY "${package_root}")
  set(made_package_root TRUE)
endif()
execute_process(
  COMMAND "${ORVANE_SHLIBDEPS}" -O ${binaries}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE depends
  ERROR_VARIABLE problems
  RESULT_VARIABLE status)
file(REMOVE_RECURSE "${work}")
if(made_package_root)
  file(REMOVE_RECURSE "${package_root}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR
    "The package's run-time dependencies cannot be resolved, so no package is made. "
    "dpkg-shlibdeps says:\n${problems}")
endif()
string(REGEX REPLACE "^.*Depends=" "" depends "${depends}")
string(STRIP "${depends}" depends)
if(problems)
  message(WARNING "dpkg-shlibdeps: ${problems}")
endif()
message(STATUS "Run-time dependencies of the package: ${depends}")
