# cmake -DSOURCE=<source tree> -DDIRECTORY=<dir> -DGENERATOR=<generator>
#       -DCOMPILER=<c++ compiler> -DPROGRAM=<student_rank> -DCLOCK=<fixed_clock.so>
#       -P check_optional_tools.cmake
# Fails unless SOURCE configures, builds and runs for a user who has none of
# the test and benchmark tools, saying for each missing part which Debian
# package it needs; unless a first build with the test tools present would
# compile the program and nothing of the tests or the benchmarks; and unless
# a part asked for with ON stops the configure when its tool is missing.

include(${CMAKE_CURRENT_LIST_DIR}/../support/compare_text.cmake)

# Each case: a name, the options that hide tools or ask for parts, whether
# the configure must succeed, the lines it must print (a ;-list of regexes,
# each a whole line), and what to do with the tree: build it and run the
# program (TRUE), list what its first build would make (DRY), or nothing.
# One real build is enough: the other tree's first build compiles the same
# program, and the question there is only what else it would compile.
set(no_tools -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
             -DVALGRIND_EXECUTABLE= -DMAN_PROGRAM= -DCLANG_FORMAT_EXECUTABLE=)
set(cases no_tools tools_found no_test_tools tests_on_without_gtest tests_on_without_valgrind
          benchmarks_on_without_benchmark)
set(no_tools_options ${no_tools})
set(no_tools_succeeds TRUE)
set(no_tools_lines
    "-- Not building the test suite: GoogleTest not found \\(Debian package libgtest-dev\\)"
    "-- Not building student_rank_bench: Google Benchmark not found \\(Debian package libbenchmark-dev\\)")
set(no_tools_runs TRUE)
set(tools_found_options "")
set(tools_found_succeeds TRUE)
set(tools_found_lines "")
# Ninja lists a build without making it (make -n cannot, before the first
# build has written the dependency files); without Ninja the tree is built.
find_program(NINJA ninja)
if(NINJA)
  set(tools_found_generator Ninja)
  set(tools_found_runs DRY)
else()
  set(tools_found_runs TRUE)
endif()
set(no_test_tools_options -DVALGRIND_EXECUTABLE= -DMAN_PROGRAM= -DCLANG_FORMAT_EXECUTABLE=
                          -DDOT_EXECUTABLE= -DGNUPLOT_EXECUTABLE= -DFAKETIME_EXECUTABLE=
                          -DCLANG_FUZZ_EXECUTABLE= -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
set(no_test_tools_succeeds TRUE)
set(no_test_tools_lines
    "-- Not building student_rank_bench: Google Benchmark not found \\(Debian package libbenchmark-dev\\)"
    "-- Not building the memcheck test: valgrind not found \\(Debian package valgrind\\)"
    "-- Not building the install and manual page tests: man not found \\(Debian package man-db\\)"
    "-- Not building the call graph tests: dot not found \\(Debian package graphviz\\)"
    "-- Not building the sort plot tests: gnuplot not found \\(Debian package gnuplot-nox\\)"
    "-- Not building the lint test: clang-format-14 not found \\(Debian package clang-format-14\\)"
    "-- Not building the tests of scripts/check: clang\\+\\+-14 not found \\(Debian package clang-14\\)"
    "-- Not building the test of a run's grades drawn again: faketime not found \\(Debian package faketime\\)")
set(no_test_tools_runs FALSE)
set(tests_on_without_gtest_options -DSTUDENT_RANK_TESTS=ON ${no_tools})
set(tests_on_without_gtest_succeeds FALSE)
set(tests_on_without_gtest_lines
    "the test suite needs GoogleTest: install the Debian package libgtest-dev")
set(tests_on_without_gtest_runs FALSE)
set(tests_on_without_valgrind_options -DSTUDENT_RANK_TESTS=ON -DVALGRIND_EXECUTABLE=)
set(tests_on_without_valgrind_succeeds FALSE)
set(tests_on_without_valgrind_lines
    "the memcheck test needs valgrind: install the Debian package valgrind")
set(tests_on_without_valgrind_runs FALSE)
set(benchmarks_on_without_benchmark_options -DSTUDENT_RANK_BENCHMARKS=ON
                                            -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
set(benchmarks_on_without_benchmark_succeeds FALSE)
set(benchmarks_on_without_benchmark_lines
    "student_rank_bench needs Google Benchmark: install the Debian package libbenchmark-dev")
set(benchmarks_on_without_benchmark_runs FALSE)

foreach(case ${cases})
  set(tree ${DIRECTORY}/${case})
  file(REMOVE_RECURSE ${tree})
  set(generator ${GENERATOR})
  if(DEFINED ${case}_generator)
    set(generator ${${case}_generator})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${tree} -G ${generator}
                          -DCMAKE_CXX_COMPILER=${COMPILER} ${${case}_options}
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(${case}_succeeds AND NOT status EQUAL 0)
    message(FATAL_ERROR "${case}: the configure failed (status ${status}):\n${log}")
  elseif(NOT ${case}_succeeds AND status EQUAL 0)
    message(FATAL_ERROR "${case}: the configure succeeded:\n${log}")
  endif()
  # CMake wraps the text of an error: one line of it is compared with the
  # error's lines joined.
  string(REGEX REPLACE "\n  +" " " joined "${log}")
  foreach(line IN LISTS ${case}_lines)
    if(NOT log MATCHES "(^|\n)${line}\n" AND NOT joined MATCHES " ${line}\n")
      message(FATAL_ERROR "${case}: the configure did not print the line\n${line}\n"
                          "It printed:\n${log}")
    endif()
  endforeach()
  # One line per missing part, no more. (The case that hides nothing leaves out
  # this count: the machine may lack Google Benchmark, which no test needs.)
  if(${case}_succeeds AND NOT ${case}_lines STREQUAL "")
    string(REGEX MATCHALL "Not building[^\n]*" said "${log}")
    list(LENGTH ${case}_lines expected)
    list(LENGTH said printed)
    if(NOT printed EQUAL expected)
      message(FATAL_ERROR "${case}: ${printed} missing parts reported, ${expected} expected:\n${log}")
    endif()
  endif()
  if(NOT ${case}_runs)
    continue()
  endif()

  # The first build of a newcomer: the default target only.
  if(${case}_runs STREQUAL "DRY")
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} -- -n
                    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT status EQUAL 0 OR NOT log MATCHES "src/main\\.cpp")
      message(FATAL_ERROR "${case}: the default build would not compile the program "
                          "(status ${status}):\n${log}")
    endif()
    foreach(unwanted heapsort_test fixed_clock student_rank_bench)
      if(log MATCHES "${unwanted}")
        message(FATAL_ERROR "${case}: the default build would make ${unwanted}:\n${log}")
      endif()
    endforeach()
    continue()
  endif()
  # The bound that the check was given, if any.
  if(NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
    set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  else()
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} --parallel ${jobs}
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${case}: the build failed (status ${status}):\n${log}")
  endif()
  foreach(unwanted tests/heapsort_test tests/fixed_clock.so bench/student_rank_bench)
    if(EXISTS ${tree}/${unwanted})
      message(FATAL_ERROR "${case}: the default build made ${unwanted}:\n${log}")
    endif()
  endforeach()
  # The same bytes as the suite's own build prints, whose format its tests
  # check, under the same fixed clock.
  set(ENV{LD_PRELOAD} ${CLOCK})
  set(ENV{STUDENT_RANK_TEST_TIME} 1700000000)
  execute_process(COMMAND ${tree}/student_rank 3 4 1 WORKING_DIRECTORY ${tree}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  execute_process(COMMAND ${PROGRAM} 3 4 1 WORKING_DIRECTORY ${tree} OUTPUT_VARIABLE want)
  unset(ENV{LD_PRELOAD})
  if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL want OR want STREQUAL "")
    compare_text(difference "the suite's build printed" "${want}" "this one printed" "${out}")
    message(NOTICE "status ${status}, expected 0; standard error:\n${err}\nexpected nothing "
                   "there, and on standard output what the suite's build prints:\n${difference}")
    message(FATAL_ERROR "${case}: student_rank 3 4 1 does not print what the suite's build prints")
  endif()
endforeach()
