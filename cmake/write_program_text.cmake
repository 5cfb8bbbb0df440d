# cmake -DPROGRAM=<program> -DFLAG=<flag> -DOUTPUT=<file> -P write_program_text.cmake
#
# Writes what `<program> <flag>` prints to <file>. A program that fails
# fails the build, and leaves neither a partial nor a stale file behind.
foreach(var PROGRAM FLAG OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "write_program_text.cmake: ${var} is not set")
  endif()
endforeach()
get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
set(partial "${OUTPUT}.partial")
execute_process(
  COMMAND "${PROGRAM}" "${FLAG}"
  OUTPUT_FILE "${partial}"
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${partial}" "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${FLAG} failed (${status}): ${errors}")
endif()
file(RENAME "${partial}" "${OUTPUT}")
