# cmake -DDOC=<page> -DPROGRAM=<student_rank> -DDIRECTORY=<dir>
#       -P check_profile_commands.cmake
# Runs the commands that DOC gives to profile a run and read it, as a user
# would, in an empty directory, and fails unless they show a profile of that
# run: gprof's flat profile with the call count of sift that the run's
# arguments fix, and samples in more than one routine (a run that gprof's
# clock samples once or twice puts them all in one). DOC is Markdown, whose
# commands are a code block with a "build/student_rank S G D" line and a
# gprof line, run with build/student_rank replaced by PROGRAM; or a manual
# page, whose commands are an example with a "student_rank S G D" line and a
# gprof line, run with a student_rank on PATH that is PROGRAM.
# When DOC also gives a command with GMON_OUT_PREFIX, it fails unless that
# command leaves one profile named after the prefix and a process id, and
# no gmon.out.
cmake_policy(VERSION 3.25)
file(READ ${DOC} text)
file(REMOVE_RECURSE ${DIRECTORY})
file(MAKE_DIRECTORY ${DIRECTORY}/bin ${DIRECTORY}/run)
set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)
set(ENV{LC_ALL} C)

if(DOC MATCHES "\\.md$")
  set(open "\n```\n")
  set(close "\n```")
  set(program_word "build/student_rank")
else()
  string(REPLACE "\\-" "-" text "${text}")
  string(REPLACE "\\e" "\\" text "${text}")
  set(open "\n.EX\n")
  set(close "\n.EE")
  set(program_word "student_rank")
  file(CREATE_LINK ${PROGRAM} ${DIRECTORY}/bin/student_rank SYMBOLIC)
  set(ENV{PATH} "${DIRECTORY}/bin:$ENV{PATH}")
endif()

# Each code block in turn: the first with a run and gprof, and the last
# with GMON_OUT_PREFIX.
set(commands "")
set(prefix_command "")
set(rest "${text}")
while(TRUE)
  string(FIND "${rest}" "${open}" start)
  if(start EQUAL -1)
    break()
  endif()
  string(LENGTH "${open}" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "${close}" end)
  if(end EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  string(LENGTH "${close}" skip)
  math(EXPR end "${end} + ${skip}")
  string(SUBSTRING "${rest}" ${end} -1 rest)
  set(block "\n${block}\n")
  # The run's arguments are the last match's.
  if(commands STREQUAL "" AND block MATCHES "\ngprof "
     AND block MATCHES "\n${program_word} ([0-9]+) ([0-9]+) 0\n")
    set(students ${CMAKE_MATCH_1})
    set(grades ${CMAKE_MATCH_2})
    set(commands "${block}")
  endif()
  if(block MATCHES "\n(GMON_OUT_PREFIX=([^ ]+) ${program_word} [^\n]*)\n")
    set(prefix_command "${CMAKE_MATCH_1}")
    set(prefix "${CMAKE_MATCH_2}")
  endif()
endwhile()
if(commands STREQUAL "")
  message(FATAL_ERROR "${DOC} gives no run of ${program_word} S G 0 followed by gprof")
endif()
if(DOC MATCHES "\\.md$")
  string(REPLACE "build/student_rank" "${PROGRAM}" commands "${commands}")
endif()

execute_process(COMMAND sh -ec "${commands}" WORKING_DIRECTORY ${DIRECTORY}/run
                RESULT_VARIABLE status OUTPUT_VARIABLE shown ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DOC}'s commands (status ${status}):\n${commands}\n${errors}")
endif()

# The heap sort of a column of n makes n / 2 + 1 calls to build the heap and
# n - 1 to take it apart.
math(EXPR sift_calls "${grades} * (${students} / 2 + 1 + ${students} - 1)")
# The flat profile's rows: share, cumulative and own seconds, calls, name.
set(flat "${shown}")
string(FIND "${flat}" "Call graph" graph)
if(NOT graph EQUAL -1)
  string(SUBSTRING "${flat}" 0 ${graph} flat)
endif()
string(REGEX MATCHALL "\n *[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9]* *[^\n]*" rows "${flat}")
set(sampled 0)
set(sift_row "")
foreach(row IN LISTS rows)
  if(row MATCHES "^\n *([0-9.]+) +[0-9.]+ +([0-9.]+) ")
    if(NOT CMAKE_MATCH_2 STREQUAL "0.00")
      math(EXPR sampled "${sampled} + 1")
    endif()
  endif()
  if(row MATCHES " sift\\(")
    set(sift_row "${row}")
  endif()
endforeach()
if(NOT shown MATCHES "Flat profile:" OR NOT sift_row MATCHES " ${sift_calls} ")
  message(FATAL_ERROR "${DOC}'s commands show no flat profile with ${sift_calls} calls of "
                      "sift:\n${commands}\n${shown}")
endif()
if(sampled LESS 2)
  message(FATAL_ERROR "${DOC}'s run is sampled in ${sampled} routine(s): too short to show a "
                      "profile:\n${commands}\n${shown}")
endif()

if(NOT prefix_command STREQUAL "")
  if(DOC MATCHES "\\.md$")
    string(REPLACE "build/student_rank" "${PROGRAM}" prefix_command "${prefix_command}")
  endif()
  file(REMOVE_RECURSE ${DIRECTORY}/prefix)
  file(MAKE_DIRECTORY ${DIRECTORY}/prefix)
  execute_process(COMMAND sh -ec "${prefix_command}" WORKING_DIRECTORY ${DIRECTORY}/prefix
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  file(GLOB left RELATIVE ${DIRECTORY}/prefix ${DIRECTORY}/prefix/*)
  if(NOT status EQUAL 0 OR NOT left MATCHES "^${prefix}\\.[0-9]+$")
    message(FATAL_ERROR "${DOC}: ${prefix_command} (status ${status}) left ${left}, not one "
                        "${prefix}.<pid>\n${errors}")
  endif()
endif()
