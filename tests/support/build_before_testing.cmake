# Included by ctest before it lists the tests (the directory's
# TEST_INCLUDE_FILES), with CMAKE, BUILD_DIRECTORY and LOG set: brings the target
# student_rank_tests up to date, since the names of the GoogleTest cases come
# from the built programs. In a tree configured with STUDENT_RANK_TESTS=AUTO,
# that is the first build of the tests; elsewhere it finds nothing to do.
# When the build fails, the one test left to run says so.
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
set(config)
if(CTEST_CONFIGURATION_TYPE)
  set(config --config ${CTEST_CONFIGURATION_TYPE})
endif()
execute_process(COMMAND ${CMAKE} --build ${BUILD_DIRECTORY} --target student_rank_tests
                        --parallel ${jobs} ${config}
                RESULT_VARIABLE status OUTPUT_FILE ${LOG} ERROR_FILE ${LOG})
if(NOT status EQUAL 0)
  add_test(TestPrograms.Build ${CMAKE} -E echo
           "building student_rank_tests failed (status ${status}); its output is in ${LOG}")
  set_tests_properties(TestPrograms.Build PROPERTIES WILL_FAIL TRUE)
endif()
