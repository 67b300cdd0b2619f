# cmake -DREADME=<README.md> -DPAGE=<file.1> -DPROGRAM=<student_rank>
#       -P check_same_grades.cmake
# Fails unless the README's command that draws a run's grades again, a code
# block "... faketime ... build/student_rank ...", prints byte for byte the
# README's example, the block "$ build/student_rank 3 4 1" and what follows
# it, which the README says is that run, with build/student_rank replaced by
# PROGRAM; and unless the manual page gives the same command.
include(${CMAKE_CURRENT_LIST_DIR}/../tests/support/compare_text.cmake)
file(READ ${README} readme)
if(NOT readme MATCHES "\n```\n([^\n]*faketime [^\n]*)\n```\n")
  message(FATAL_ERROR "${README} has no command that runs the program under faketime")
endif()
set(command "${CMAKE_MATCH_1}")
string(FIND "${command}" "build/student_rank " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: the faketime command runs no build/student_rank: ${command}")
endif()
string(REPLACE "build/student_rank " "${PROGRAM} " run "${command}")

if(NOT readme MATCHES "\n```\n\\$ build/student_rank 3 4 1\n([^`]*)```\n")
  message(FATAL_ERROR "${README} has no example, $ build/student_rank 3 4 1")
endif()
set(shown "${CMAKE_MATCH_1}")

# The manual page gives the installed program's name, with roff's hyphens.
file(READ ${PAGE} page)
string(REPLACE "\\-" "-" page "${page}")
string(REPLACE "build/student_rank " "student_rank " installed "${command}")
string(FIND "${page}" "${installed}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} does not give the README's command: ${installed}")
endif()

set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)
execute_process(COMMAND sh -c "${run}" RESULT_VARIABLE status OUTPUT_VARIABLE printed
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT printed STREQUAL shown)
  string(REPLACE " " "." printed "${printed}")
  string(REPLACE " " "." shown "${shown}")
  compare_text(difference "${README} shows" "${shown}" "printed" "${printed}")
  message(NOTICE "status ${status}, expected 0; the example (spaces as dots) against what was "
                 "printed:\n${difference}standard error:\n${errors}")
  message(FATAL_ERROR "${run} does not print the example")
endif()
