# cmake -DPROGRAM=<student_rank> -DWORKLOAD="<S> <G> <D>" -DDIRECTORY=<dir>
#       -DPROFILED=<ON|OFF> -P profile.cmake
# Runs PROGRAM with the WORKLOAD arguments in DIRECTORY, writes gprof's flat
# profile and call graph of that run to DIRECTORY/profile.txt and prints the
# flat profile.
if(NOT PROFILED)
  message(FATAL_ERROR "profile needs a build configured with -DSTUDENT_RANK_PROFILING=ON")
endif()
find_program(GPROF gprof)
if(NOT GPROF)
  message(FATAL_ERROR "gprof is missing: install the Debian package binutils")
endif()

file(REMOVE ${DIRECTORY}/gmon.out)
separate_arguments(arguments UNIX_COMMAND "${WORKLOAD}")
execute_process(COMMAND ${PROGRAM} ${arguments} WORKING_DIRECTORY ${DIRECTORY}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS ${DIRECTORY}/gmon.out)
  message(FATAL_ERROR "${PROGRAM} ${WORKLOAD} ended with status ${status}, "
                      "leaving no gmon.out in ${DIRECTORY}")
endif()

set(report "${DIRECTORY}/profile.txt")
file(WRITE ${report} "student_rank ${WORKLOAD}\n\n")
foreach(part -p -q)
  execute_process(COMMAND ${GPROF} -b ${part} ${PROGRAM} gmon.out WORKING_DIRECTORY ${DIRECTORY}
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gprof -b ${part} failed:\n${text}")
  endif()
  file(APPEND ${report} "${text}\n")
  if(part STREQUAL "-p")
    # Printed through echo rather than message(), which goes to standard error.
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${text}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "Flat profile and call graph: ${report}")
