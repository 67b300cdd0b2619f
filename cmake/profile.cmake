# cmake -DPROGRAM=<student_rank> -DWORKLOAD="<S> <G> <D>" -DDIRECTORY=<dir>
#       -DPROFILED=<ON|OFF> -DOBJECTS=<the program's object files>
#       -DGRAPH_SCRIPT=<scripts/profile-graph> -P profile.cmake
# Runs PROGRAM with the WORKLOAD arguments in DIRECTORY, writes gprof's flat
# profile and call graph of that run to DIRECTORY/profile.txt and prints the
# flat profile. Then draws the call graph: DIRECTORY/profile.dot, and with
# Graphviz profile.svg and profile.png; without Graphviz it says so in one
# line and draws no picture.
if(NOT PROFILED)
  message(FATAL_ERROR "profile needs a build configured with -DSTUDENT_RANK_PROFILING=ON")
endif()
find_program(GPROF gprof)
if(NOT GPROF)
  message(FATAL_ERROR "gprof is missing: install the Debian package binutils")
endif()

# Nothing of an earlier run may pass for this one's.
file(REMOVE ${DIRECTORY}/gmon.out ${DIRECTORY}/profile-callgraph.txt ${DIRECTORY}/profile.dot
     ${DIRECTORY}/profile.svg ${DIRECTORY}/profile.png)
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

# The picture: gprof's call graph with the routines that the run never
# called (-z), checked against the routines that the program's own objects
# define.
execute_process(COMMAND ${GPROF} -b -q -z ${PROGRAM} gmon.out WORKING_DIRECTORY ${DIRECTORY}
                RESULT_VARIABLE status OUTPUT_FILE ${DIRECTORY}/profile-callgraph.txt
                ERROR_VARIABLE text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gprof -b -q -z failed:\n${text}")
endif()
find_program(NM nm)
if(NOT NM)
  message(FATAL_ERROR "nm is missing: install the Debian package binutils")
endif()
execute_process(COMMAND ${NM} -C --defined-only ${OBJECTS} RESULT_VARIABLE status
                OUTPUT_VARIABLE symbols ERROR_VARIABLE text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -C --defined-only failed:\n${text}")
endif()
# Code symbols; the parts of a routine that GCC splits off (.cold) are no
# routines of their own.
string(REGEX MATCHALL "\n[0-9a-f]+ [TtW] [^\n]+" symbols "\n${symbols}")
set(routines "")
foreach(symbol IN LISTS symbols)
  string(REGEX REPLACE "^\n[0-9a-f]+ [TtW] " "" name "${symbol}")
  if(NOT name MATCHES "\\[clone |\\.cold$")
    string(APPEND routines "${name}\n")
  endif()
endforeach()
file(WRITE ${DIRECTORY}/profile-routines.txt "${routines}")

find_program(PYTHON python3)
if(NOT PYTHON)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                  "No call graph picture: it needs python3 (Debian package python3)")
  return()
endif()
execute_process(COMMAND ${PYTHON} ${GRAPH_SCRIPT} --title "student_rank ${WORKLOAD}"
                        --routines ${DIRECTORY}/profile-routines.txt
                        ${DIRECTORY}/profile-callgraph.txt ${DIRECTORY}/profile.dot
                RESULT_VARIABLE status ERROR_VARIABLE text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${text}")
endif()
find_program(DOT dot)
if(NOT DOT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                  "No call graph picture: profile.svg needs graphviz (Debian: apt-get install graphviz)")
  return()
endif()
foreach(format svg png)
  # dot writes in place: a picture cut short by a failure must not stay.
  execute_process(COMMAND ${DOT} -T${format} -o ${DIRECTORY}/profile.${format}.part
                          ${DIRECTORY}/profile.dot
                  RESULT_VARIABLE status ERROR_VARIABLE text)
  if(NOT status EQUAL 0)
    file(REMOVE ${DIRECTORY}/profile.${format}.part)
    message(FATAL_ERROR "dot -T${format} failed:\n${text}")
  endif()
  if(text)
    message(WARNING "dot -T${format}: ${text}")
  endif()
  file(RENAME ${DIRECTORY}/profile.${format}.part ${DIRECTORY}/profile.${format})
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                "Call graph: ${DIRECTORY}/profile.svg and profile.png")
