# cmake -DPROGRAM=<student_rank> -DWORKLOAD="<S> <G> <D>" -DDIRECTORY=<dir>
#       -DPROFILED=<ON|OFF> -DOBJECTS=<the instrumented object files>
#       -DGRAPH_SCRIPT=<scripts/profile-graph> -DGPROF=<gprof> -DNM=<nm>
#       [-DPYTHON=<python3>] [-DDOT=<dot>] [-DALL_ROUTINES=ON] -P profile.cmake
# Runs PROGRAM with the WORKLOAD arguments in DIRECTORY, writes gprof's flat
# profile and call graph of that run to DIRECTORY/profile.txt and prints the
# flat profile. Then draws the call graph: DIRECTORY/profile.dot, and with
# Graphviz profile.svg and profile.png; without python3 or Graphviz it says
# so in one line and draws no picture. The picture folds the routines that
# spend no time into one box per source file, unless ALL_ROUTINES is set.
# The tools are found when the tree is configured; an empty PYTHON or DOT
# means that it was not found.
if(NOT PROFILED)
  message(FATAL_ERROR "profile needs a build configured with -DSTUDENT_RANK_PROFILING=ON")
endif()
if(NOT GPROF)
  message(FATAL_ERROR "gprof is missing: install the Debian package binutils")
endif()
if(NOT NM)
  message(FATAL_ERROR "nm is missing: install the Debian package binutils")
endif()

# Nothing of an earlier run may pass for this one's.
file(REMOVE ${DIRECTORY}/gmon.out ${DIRECTORY}/profile-callgraph.txt ${DIRECTORY}/profile.dot
     ${DIRECTORY}/profile.svg ${DIRECTORY}/profile.png ${DIRECTORY}/profile-cpu-seconds.txt)
separate_arguments(arguments UNIX_COMMAND "${WORKLOAD}")
# gprof samples only the program's own code: the picture sets its seconds
# against the run's whole CPU time, which python3 measures (wait4).
set(timed "")
if(PYTHON)
  get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
  set(timed ${PYTHON} ${here}/run_timed.py ${DIRECTORY}/profile-cpu-seconds.txt)
endif()
execute_process(COMMAND ${timed} ${PROGRAM} ${arguments} WORKING_DIRECTORY ${DIRECTORY}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS ${DIRECTORY}/gmon.out)
  message(FATAL_ERROR "${PROGRAM} ${WORKLOAD} ended with status ${status}, "
                      "leaving no gmon.out in ${DIRECTORY}")
endif()

set(report "${DIRECTORY}/profile.txt")
set(cpu_seconds "")
if(EXISTS ${DIRECTORY}/profile-cpu-seconds.txt)
  file(STRINGS ${DIRECTORY}/profile-cpu-seconds.txt cpu_seconds LIMIT_COUNT 1)
endif()
if(cpu_seconds STREQUAL "")
  file(WRITE ${report} "student_rank ${WORKLOAD}\n\n")
else()
  file(WRITE ${report} "student_rank ${WORKLOAD}\nCPU time of the run (user + system): "
                       "${cpu_seconds} s; gprof samples the program's own code only\n\n")
endif()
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
# called (-z), checked against the routines that the program's instrumented
# objects define (the guard rails' are built without -pg, as the C library).
execute_process(COMMAND ${GPROF} -b -q -z ${PROGRAM} gmon.out WORKING_DIRECTORY ${DIRECTORY}
                RESULT_VARIABLE status OUTPUT_FILE ${DIRECTORY}/profile-callgraph.txt
                ERROR_VARIABLE text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gprof -b -q -z failed:\n${text}")
endif()
# The program's routines and their source files, one "file<tab>routine" a
# line, from the symbols that each object defines. The parts of a routine
# that GCC splits off (.cold) are no routines of their own; a clone that
# GCC makes of a routine (.constprop, .part) is listed with it, for its file.
set(routines "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -C --defined-only ${object} RESULT_VARIABLE status
                  OUTPUT_VARIABLE symbols ERROR_VARIABLE text)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -C --defined-only ${object} failed:\n${text}")
  endif()
  get_filename_component(source ${object} NAME)
  string(REGEX REPLACE "\\.(o|obj)$" "" source "${source}")
  string(REGEX MATCHALL "\n[0-9a-f]+ [TtW] [^\n]+" symbols "\n${symbols}")
  foreach(symbol IN LISTS symbols)
    string(REGEX REPLACE "^\n[0-9a-f]+ [TtW] " "" name "${symbol}")
    if(NOT name MATCHES "\\.cold]?$")
      string(APPEND routines "${source}\t${name}\n")
    endif()
  endforeach()
endforeach()
file(WRITE ${DIRECTORY}/profile-routines.txt "${routines}")

if(NOT PYTHON)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                  "No call graph picture: it needs python3 (Debian package python3)")
  return()
endif()
set(everything "")
if(ALL_ROUTINES)
  set(everything --all-routines)
endif()
execute_process(COMMAND ${PYTHON} ${GRAPH_SCRIPT} --title "student_rank ${WORKLOAD}"
                        --routines ${DIRECTORY}/profile-routines.txt
                        --cpu-seconds "${cpu_seconds}" ${everything}
                        ${DIRECTORY}/profile-callgraph.txt ${DIRECTORY}/profile.dot
                RESULT_VARIABLE status ERROR_VARIABLE text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${text}")
endif()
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
