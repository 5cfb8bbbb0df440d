# orvane_add_test(<name> LIBS <library>... [NEEDS <target>...] [DEFINES <definition>...])
#
# One GoogleTest executable, test_<name>, of tests/test_<name>.cpp and the
# shared fixtures, its tests discovered for ctest. LIBS come before GDAL and
# GoogleTest (the fixtures write and inspect maps with GDAL directly,
# independently of the host layer they test); NEEDS are the programs and
# texts its tests run or read, built before it.
function(orvane_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "LIBS;NEEDS;DEFINES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvane_add_test(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(test_${name} tests/test_${name}.cpp tests/fixtures.cpp)
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} GDAL::GDAL GTest::gtest GTest::gtest_main)
  if(ARG_DEFINES)
    target_compile_definitions(test_${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_NEEDS)
    add_dependencies(test_${name} ${ARG_NEEDS})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
