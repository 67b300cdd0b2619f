# cmake -DPAGE=<file.1> -DPROGRAM=<student_rank> -DCLOCK=<fixed_clock.so>
#       -DSECOND=<n> -P check_man_example.cmake
# Fails unless the page's first example block, a "$ student_rank ..." line
# and what follows it, is byte for byte what PROGRAM prints for those
# arguments when the clock stands at SECOND, the space that ends each row
# included.
include(${CMAKE_CURRENT_LIST_DIR}/../tests/support/compare_text.cmake)
file(READ ${PAGE} page)
if(NOT page MATCHES "\n\\.EX\n\\$ student_rank ([^\n]*)\n(.*)\n\\.EE\n")
  message(FATAL_ERROR "${PAGE} has no example run")
endif()
set(command "${CMAKE_MATCH_1}")
separate_arguments(arguments UNIX_COMMAND "${command}")
set(shown "${CMAKE_MATCH_2}")
# Only the first block: the greedy match above may have run on to a later one.
string(FIND "${shown}" "\n.EE\n" end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${shown}" 0 ${end} shown)
endif()
string(REPLACE "\\-" "-" shown "${shown}")
string(REPLACE "\\e" "\\" shown "${shown}")
# The block ends with the program's last newline.
string(APPEND shown "\n")

set(ENV{LD_PRELOAD} ${CLOCK})
set(ENV{STUDENT_RANK_TEST_TIME} ${SECOND})
set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)
execute_process(COMMAND ${PROGRAM} ${arguments} RESULT_VARIABLE status OUTPUT_VARIABLE printed)
if(NOT status EQUAL 0 OR NOT printed STREQUAL shown)
  # Spaces made visible, so that a missing one at the end of a line shows.
  string(REPLACE " " "." printed "${printed}")
  string(REPLACE " " "." shown "${shown}")
  compare_text(difference "${PAGE} shows" "${shown}" "printed" "${printed}")
  message(NOTICE "status ${status}, expected 0; the example (spaces as dots) against what was "
                 "printed:\n${difference}")
  message(FATAL_ERROR "student_rank ${command} at second ${SECOND} does not print the example")
endif()
