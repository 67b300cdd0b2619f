# cmake -DSOURCE=<source tree> -DDIRECTORY=<dir> -DGENERATOR=<generator>
#       -DCOMPILER=<c++ compiler> -P check_filtered_ctest.cmake
# Fails unless a filtered ctest, in a tree where only the program was built,
# builds and runs the tests it selects; and unless, after a test source is
# broken, the same filtered ctest fails, naming the failed build, instead
# of running the programs of the build before.
set(copy ${DIRECTORY}/source)
set(tree ${DIRECTORY}/build)
file(REMOVE_RECURSE ${DIRECTORY})
file(MAKE_DIRECTORY ${copy})
file(GLOB entries LIST_DIRECTORIES TRUE ${SOURCE}/*)
foreach(entry IN LISTS entries)
  get_filename_component(name ${entry} NAME)
  # Build trees and pictures are not the project's sources.
  if(NOT name MATCHES "^(build|\\.git)$")
    file(COPY ${entry} DESTINATION ${copy} PATTERN "*.png" EXCLUDE PATTERN "*.svg" EXCLUDE)
  endif()
endforeach()

# Debug and unprofiled: the tests compile fastest so, and the question is
# only what ctest builds and runs.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${copy} -B ${tree} -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_BUILD_TYPE=Debug
                        -DSTUDENT_RANK_PROFILING=OFF -DSTUDENT_RANK_TESTS=AUTO
                        -DSTUDENT_RANK_BENCHMARKS=OFF
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the configure failed (status ${status}):\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the build of the program failed (status ${status}):\n${log}")
endif()

# ctest -R <filter> in the tree; its status and output in `status` and `log`.
macro(filtered_ctest)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${tree} -R "^WriteDecimal\\."
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
endmacro()

filtered_ctest()
if(NOT status EQUAL 0 OR NOT log MATCHES "Test +#[0-9]+: WriteDecimal\\.[A-Za-z]+ [.]+ +Passed")
  message(FATAL_ERROR "ctest -R WriteDecimal after a build of the program alone did not pass "
                      "the WriteDecimal tests (status ${status}):\n${log}")
endif()

file(APPEND ${copy}/tests/unit/decimal_test.cpp "\nthis line is not C++\n")
filtered_ctest()
if(status EQUAL 0)
  message(FATAL_ERROR "ctest -R WriteDecimal passed with tests/unit/decimal_test.cpp broken:\n"
                      "${log}")
endif()
if(NOT log MATCHES "TestPrograms\\.Build [.]+\\*+Failed"
   OR NOT log MATCHES "WriteDecimal\\.[A-Za-z]+ [.]+\\*+Not Run"
   OR log MATCHES "WriteDecimal\\.[A-Za-z]+ [.]+ +Passed")
  message(FATAL_ERROR "with tests/unit/decimal_test.cpp broken, ctest -R WriteDecimal should fail "
                      "TestPrograms.Build and run no WriteDecimal test (status ${status}):\n${log}")
endif()
file(REMOVE_RECURSE ${DIRECTORY})
