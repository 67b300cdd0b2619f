# cmake -DPROGRAM=<student_rank> -DSCRIPT=<profile.cmake> -DDIRECTORY=<dir>
#       -DOBJECTS=<object files, separated by :> -DGRAPH_SCRIPT=<profile-graph>
#       -DGUARD_RAIL_OBJECTS=<the guard rails' object files, separated by :>
#       -DGPROF=<gprof> -DNM=<nm> [-DPYTHON=<python3>] [-DDOT=<dot>] -P check_profile.cmake
# Fails unless the profile script, run on a small workload, writes both the
# flat profile and the call graph, with the exact number of calls of every
# routine that the run makes, and unless no routine of the guard rails
# shows in the profile of a run that goes through all of them.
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

# check_calls(<what> <flat profile> <routine> <calls>...): fails unless the
# flat profile counts exactly <calls> calls of each <routine>, and lists no
# line of a routine expected to be called 0 times.
function(check_calls what flat)
  set(expected ${ARGN})
  while(expected)
    list(POP_FRONT expected routine calls)
    # Columns: % time, cumulative, self seconds, calls, self and total per call, name.
    set(line "\n +[0-9.]+ +[0-9.]+ +[0-9.]+ +([0-9]+) +[0-9.]+ +[0-9.]+ +${routine}\\(")
    if(calls EQUAL 0)
      if(flat MATCHES "[ \n]${routine}\\(")
        message(FATAL_ERROR "${what}: ${routine} is in the flat profile, expected no call:\n${flat}")
      endif()
    elseif(NOT flat MATCHES "${line}")
      message(FATAL_ERROR "${what}: no call count for ${routine} in the flat profile:\n${flat}")
    elseif(NOT CMAKE_MATCH_1 EQUAL calls)
      message(FATAL_ERROR "${what}: ${routine}: ${CMAKE_MATCH_1} calls, expected ${calls}:\n${flat}")
    endif()
  endwhile()
endfunction()

# A heap sort of n elements sifts n / 2 + 1 times to build the heap, then
# n - 1 times while taking it apart.
math(EXPR sifts "${grades} * (${students} / 2 + ${students})")
math(EXPR lookups "${students} * ${grades}")
string(REGEX REPLACE "\nCall graph.*" "" flat "${report}")
check_calls("${students} ${grades} 0" "${flat}"
            generate_grades 1 generate_ranks 1 sort_students 1 generate_array ${students}
            heapsort ${grades} sift ${sifts} find_rank_student ${lookups} free_array 2
            print_student_array 0 print_array 0)

# The small counts, printed: one pass and one heap sort per grade position
# whatever the number of students, and a build phase from n / 2 (truncated
# toward zero) down to 0, which still sifts once for n of 1, 0 and -1.
set(small_runs ${DIRECTORY}/small)
file(MAKE_DIRECTORY ${small_runs})
foreach(students 1 0 -1 -3)
  foreach(grades 0 1 5)
    set(run "${students} ${grades} 1")
    file(REMOVE ${small_runs}/gmon.out)
    execute_process(COMMAND ${PROGRAM} ${students} ${grades} 1 WORKING_DIRECTORY ${small_runs}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT status EQUAL 0 OR NOT EXISTS ${small_runs}/gmon.out)
      message(FATAL_ERROR "${PROGRAM} ${run}: status ${status}, no gmon.out?\n${errors}")
    endif()
    execute_process(COMMAND ${GPROF} -b -p ${PROGRAM} gmon.out WORKING_DIRECTORY ${small_runs}
                    RESULT_VARIABLE status OUTPUT_VARIABLE flat ERROR_VARIABLE flat)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gprof -b -p after ${run} failed:\n${flat}")
    endif()
    set(rows 0)
    set(passes 0)
    if(students GREATER 0)
      set(rows ${students})
    endif()
    if(grades GREATER 0)
      set(passes ${grades})
    endif()
    set(building 0)
    set(taking_apart 0)
    if(students GREATER_EQUAL -1)
      math(EXPR building "${students} / 2 + 1")
    endif()
    if(students GREATER 1)
      math(EXPR taking_apart "${students} - 1")
    endif()
    math(EXPR sifts_per_sort "${building} + ${taking_apart}")
    math(EXPR sifts "${passes} * ${sifts_per_sort}")
    math(EXPR lookups "${rows} * ${passes}")
    math(EXPR printed_rows "2 * ${rows}")
    check_calls("${run}" "\n${flat}"
                generate_grades 1 generate_ranks 1 sort_students 1 generate_array ${rows}
                heapsort ${passes} sift ${sifts} find_rank_student ${lookups} free_array 2
                print_student_array 2 print_array ${printed_rows})
  endforeach()
endforeach()

# A run that asks the memory check (tables above 1 MiB) and prints into a
# regular file through the output stream: none of the guard rails' routines
# may show in its flat profile or call graph.
set(guarded ${DIRECTORY}/guarded)
file(REMOVE_RECURSE ${guarded})
file(MAKE_DIRECTORY ${guarded})
execute_process(COMMAND ${PROGRAM} 200000 2 1 WORKING_DIRECTORY ${guarded}
                OUTPUT_FILE ${guarded}/tables.txt RESULT_VARIABLE status ERROR_VARIABLE errors)
file(SIZE ${guarded}/tables.txt printed)
if(NOT status EQUAL 0 OR NOT EXISTS ${guarded}/gmon.out OR printed EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} 200000 2 1: status ${status}, ${printed} bytes printed\n${errors}")
endif()
execute_process(COMMAND ${GPROF} -b ${PROGRAM} gmon.out WORKING_DIRECTORY ${guarded}
                RESULT_VARIABLE status OUTPUT_VARIABLE profile ERROR_VARIABLE profile)
if(NOT status EQUAL 0 OR NOT profile MATCHES "Flat profile:.*Call graph")
  message(FATAL_ERROR "gprof -b after 200000 2 1 failed:\n${profile}")
endif()
string(REPLACE ":" ";" guard_rail_objects "${GUARD_RAIL_OBJECTS}")
set(checked 0)
foreach(object IN LISTS guard_rail_objects)
  execute_process(COMMAND ${NM} -C --defined-only ${object} RESULT_VARIABLE status
                  OUTPUT_VARIABLE symbols ERROR_VARIABLE symbols)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -C --defined-only ${object} failed:\n${symbols}")
  endif()
  string(REGEX MATCHALL "\n[0-9a-f]+ [TtW] [^\n]+" symbols "\n${symbols}")
  foreach(symbol IN LISTS symbols)
    string(REGEX REPLACE "^\n[0-9a-f]+ [TtW] " "" name "${symbol}")
    string(REGEX REPLACE " \\[clone [^]]*\\]$" "" name "${name}")
    math(EXPR checked "${checked} + 1")
    string(FIND "${profile}" "${name}" at)
    if(NOT at EQUAL -1)
      get_filename_component(file ${object} NAME)
      message(FATAL_ERROR "${name} (${file}) is in the profile of 200000 2 1:\n${profile}")
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no routine in the guard rails' objects: ${GUARD_RAIL_OBJECTS}")
endif()
