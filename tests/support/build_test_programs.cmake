# Brings the target student_rank_tests of BUILD_DIRECTORY up to date, with
# CMAKE set, in one of two ways:
# - included by ctest before it lists the tests (the directory's
#   TEST_INCLUDE_FILES), since the names of the GoogleTest cases come from the
#   built programs: in a tree configured with STUDENT_RANK_TESTS=AUTO that is
#   the first build of the tests, elsewhere it finds little or nothing to do.
#   A failure here is left to the test below to report.
# - run with -P (and CONFIG) as the test TestPrograms.Build, the setup of the
#   fixture TestPrograms that every test of a built program requires: so that
#   `ctest -R <some tests>` builds first, and fails when the build does,
#   instead of running the programs of an older build.
# The build runs CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set in the
# environment, else one per logical CPU.
if(NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(config)
if(CTEST_CONFIGURATION_TYPE)
  set(config --config ${CTEST_CONFIGURATION_TYPE})
elseif(CONFIG)
  set(config --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE} --build ${BUILD_DIRECTORY} --target student_rank_tests
                        --parallel ${jobs} ${config}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(CMAKE_SCRIPT_MODE_FILE AND NOT status EQUAL 0)
  message(FATAL_ERROR "building student_rank_tests failed (status ${status}), so the tests "
                      "that need it do not run:\n${log}")
endif()
