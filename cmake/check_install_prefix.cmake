# Included first by `cmake --install` (and by the package build): an install
# prefix that cannot be written ends the install with one message naming it,
# before any file is copied.
set(orvane_destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(orvane_probe "${orvane_destination}/.orvane-install-probe")
execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "${orvane_destination}"
                RESULT_VARIABLE orvane_status OUTPUT_QUIET ERROR_QUIET)
if(orvane_status EQUAL 0)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E touch "${orvane_probe}"
                  RESULT_VARIABLE orvane_status OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT orvane_status EQUAL 0)
  message(FATAL_ERROR
    "Cannot write to the install prefix ${orvane_destination}: no file was installed. "
    "Give a prefix you may write to (cmake --install <build> --prefix <dir>), "
    "or install with the rights to write there.")
endif()
file(REMOVE "${orvane_probe}")
