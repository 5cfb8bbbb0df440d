# orvane_add_program(<name> <source>... [LIBS <library>...])
#
# One program of Orvane: its executable, and its manual page and bash
# completion written at build time by the program itself (--manual,
# --completion) from its option table, so that neither can drift from
# --help. All three are installed: the executable into bin/ beside every
# other program (they find each other beside their own executable), the
# page into share/man/man1/, the completion into
# share/bash-completion/completions/.
function(orvane_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "LIBS")
  if(NOT ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvane_add_program(${name}): no source file given")
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY ORVANE_PROGRAMS ${name})
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
  set(completion ${CMAKE_BINARY_DIR}/completions/${name})
  set(writer ${CMAKE_SOURCE_DIR}/cmake/write_program_text.cmake)
  add_custom_command(
    OUTPUT ${page} ${completion}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DFLAG=--manual -DOUTPUT=${page} -P ${writer}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DFLAG=--completion -DOUTPUT=${completion}
            -P ${writer}
    DEPENDS ${name} ${writer}
    COMMENT "Writing the manual page and bash completion of ${name}"
    VERBATIM)
  add_custom_target(${name}_texts ALL DEPENDS ${page} ${completion})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endfunction()

# After the last orvane_add_program: every manual page names the other
# programs under SEE ALSO.
function(orvane_finish_programs)
  get_property(programs GLOBAL PROPERTY ORVANE_PROGRAMS)
  string(REPLACE ";" "," programs_text "${programs}")
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/host/manual.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               "ORVANE_PROGRAMS=\"${programs_text}\"")
endfunction()
