# cmake -DREADME=<README.md> -DPAGE=<file.1> -DPROGRAM=<student_rank>
#       -P check_same_grades.cmake
# Fails unless the README's example of a run's grades drawn again, a block
# "$ ... faketime ... build/student_rank ..." and what follows it, is byte for
# byte what that command prints with build/student_rank replaced by PROGRAM;
# unless the README's first example, which it says is that run, shows the
# same bytes; and unless the manual page gives the same command.
file(READ ${README} readme)
if(NOT readme MATCHES "\n```\n\\$ ([^\n]*faketime [^\n]*)\n([^`]*)```\n")
  message(FATAL_ERROR "${README} has no example run under faketime")
endif()
set(command "${CMAKE_MATCH_1}")
set(shown "${CMAKE_MATCH_2}")
string(FIND "${command}" "build/student_rank " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: the faketime example runs no build/student_rank: ${command}")
endif()
string(REPLACE "build/student_rank " "${PROGRAM} " run "${command}")

if(NOT readme MATCHES "\n```\n\\$ build/student_rank 3 4 1\n([^`]*)```\n")
  message(FATAL_ERROR "${README} has no first example, $ build/student_rank 3 4 1")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL shown)
  message(FATAL_ERROR "${README}: the first example is not the run under faketime")
endif()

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
  message(NOTICE "printed (spaces as dots):\n${printed}${errors}${README} shows:\n${shown}")
  message(FATAL_ERROR "${run} (status ${status}) does not print the example")
endif()
