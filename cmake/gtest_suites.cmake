# Run by ctest when it starts (a TEST_INCLUDE_FILES script of the Windows build): lists the
# tests of a GoogleTest executable under its runner (wine) and adds one ctest test per test
# suite, each with a time limit of its own, so that a slow or hanging part is cut off and named
# alone. One process per suite rather than per test: starting a wine process costs about a
# second. The including file sets:
#   KESTOVAR_SUITES_EXE      the test executable
#   KESTOVAR_SUITES_RUNNER   the command that runs it (the cross-compiling emulator; may be empty)
#   KESTOVAR_SUITES_TIMEOUT  the limit of a suite, in seconds
#   KESTOVAR_SUITES_LIMITS   SUITE=SECONDS for the suites that need another limit
# Into a file, not a pipe: the first wine process of a session starts wine's own services, which
# inherit its output and keep a pipe open for as long as the wine server runs.
get_filename_component(listing_file "${KESTOVAR_SUITES_EXE}.suites.txt" ABSOLUTE)
execute_process(COMMAND ${KESTOVAR_SUITES_RUNNER} "${KESTOVAR_SUITES_EXE}" --gtest_list_tests
                OUTPUT_FILE "${listing_file}" ERROR_FILE "${listing_file}.err" RESULT_VARIABLE listed
                TIMEOUT 300)
file(READ "${listing_file}" listing)
if(NOT listed EQUAL 0)
  # No listing: one test that fails and shows why, rather than no tests at all.
  add_test([==[kestovar_tests --gtest_list_tests]==] ${KESTOVAR_SUITES_RUNNER} "${KESTOVAR_SUITES_EXE}"
           --gtest_list_tests)
  return()
endif()

string(REPLACE "\r" "" listing "${listing}")
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(suites "")
foreach(line IN LISTS listing)
  # A suite's line: its name and a dot, maybe a "# TypeParam = ..." after it; tests are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
if(NOT suites)
  add_test([==[kestovar_tests: no test suites listed]==] ${CMAKE_COMMAND} -E false)
  return()
endif()

foreach(suite IN LISTS suites)
  add_test("${suite}" ${KESTOVAR_SUITES_RUNNER} "${KESTOVAR_SUITES_EXE}" --gtest_brief=1
           "--gtest_filter=${suite}.*")
  set(limit ${KESTOVAR_SUITES_TIMEOUT})
  foreach(entry IN LISTS KESTOVAR_SUITES_LIMITS)
    if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(limit ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set_tests_properties("${suite}" PROPERTIES TIMEOUT ${limit})
endforeach()
