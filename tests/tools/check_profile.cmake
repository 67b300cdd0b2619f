# cmake -DPROGRAM=<student_rank> -DSCRIPT=<profile.cmake> -DDIRECTORY=<dir>
#       -DOBJECTS=<object files, separated by :> -DGRAPH_SCRIPT=<profile-graph>
#       -DGPROF=<gprof> -DNM=<nm> [-DPYTHON=<python3>] [-DDOT=<dot>] -P check_profile.cmake
# Fails unless the profile script, run on a small workload, writes both the
# flat profile and the call graph, with the exact number of calls of every
# routine that the run makes.
set(students 1000)
set(grades 7)
file(REMOVE_RECURSE ${DIRECTORY})
file(MAKE_DIRECTORY ${DIRECTORY})
string(REPLACE ":" ";" objects "${OBJECTS}")
execute_process(COMMAND ${CMAKE_COMMAND} -DPROGRAM=${PROGRAM} "-DWORKLOAD=${students} ${grades} 0"
                        -DDIRECTORY=${DIRECTORY} -DPROFILED=ON "-DOBJECTS=${objects}"
                        -DGRAPH_SCRIPT=${GRAPH_SCRIPT} -DGPROF=${GPROF} -DNM=${NM}
                        -DPYTHON=${PYTHON} -DDOT=${DOT} -P ${SCRIPT}
                RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE printed)
if(NOT status EQUAL 0 OR NOT EXISTS ${DIRECTORY}/profile.txt)
  message(FATAL_ERROR "the profile script failed (status ${status}):\n${printed}")
endif()
if(NOT printed MATCHES "Flat profile:")
  message(FATAL_ERROR "the profile script printed no flat profile:\n${printed}")
endif()
file(READ ${DIRECTORY}/profile.txt report)
if(NOT report MATCHES "Flat profile:.*Call graph")
  message(FATAL_ERROR "profile.txt lacks the flat profile or the call graph:\n${report}")
endif()

# A heap sort of n elements sifts n / 2 + 1 times to build the heap, then
# n - 1 times while taking it apart.
math(EXPR sifts "${grades} * (${students} / 2 + ${students})")
math(EXPR lookups "${students} * ${grades}")
set(expected
    generate_grades 1 generate_ranks 1 sort_students 1 generate_array ${students}
    heapsort ${grades} sift ${sifts} find_rank_student ${lookups} free_array 2)
string(REGEX REPLACE "\nCall graph.*" "" flat "${report}")
while(expected)
  list(POP_FRONT expected routine calls)
  # Columns: % time, cumulative, self seconds, calls, self and total per call, name.
  if(NOT flat MATCHES "\n +[0-9.]+ +[0-9.]+ +[0-9.]+ +([0-9]+) +[0-9.]+ +[0-9.]+ +${routine}\\(")
    message(FATAL_ERROR "no call count for ${routine} in the flat profile:\n${flat}")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL calls)
    message(FATAL_ERROR "${routine}: ${CMAKE_MATCH_1} calls, expected ${calls}:\n${flat}")
  endif()
endwhile()
foreach(routine print_student_array print_array)
  if(flat MATCHES " [0-9]+ +[0-9.]+ +[0-9.]+ +${routine}\\(")
    message(FATAL_ERROR "${routine} was called by a run that prints nothing:\n${flat}")
  endif()
endforeach()
