# cmake -DREADME=<README.md> -DPROGRAM=<student_rank> -DDIRECTORY=<dir>
#       -P check_readme_start.cmake
# Fails unless the README's first 40 lines hold the command that builds and
# runs the example, and the usage line as the program prints it when it is
# run as student_rank with a wrong number of arguments.
cmake_policy(VERSION 3.25)
file(READ ${README} readme)
set(start "\n")
foreach(line RANGE 1 40)
  string(FIND "${readme}" "\n" end)
  if(end EQUAL -1)
    break()
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${readme}" 0 ${end} first)
  string(SUBSTRING "${readme}" ${end} -1 readme)
  string(APPEND start "${first}")
endforeach()
if(NOT start MATCHES "\ncmake -S \\. -B build && cmake --build build[^\n]* && build/student_rank [^\n]+\n")
  message(FATAL_ERROR "${README}: no build-and-run command in the first 40 lines:\n${start}")
endif()

# The program prints the name it was run by: student_rank, found on PATH.
file(REMOVE_RECURSE ${DIRECTORY})
file(MAKE_DIRECTORY ${DIRECTORY})
file(CREATE_LINK ${PROGRAM} ${DIRECTORY}/student_rank SYMBOLIC)
set(ENV{PATH} "${DIRECTORY}:$ENV{PATH}")
set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)
execute_process(COMMAND sh -c "student_rank" WORKING_DIRECTORY ${DIRECTORY}
                RESULT_VARIABLE status OUTPUT_VARIABLE usage)
if(NOT status EQUAL 255 OR NOT usage MATCHES "^Usage : student_rank [^\n]+\n$")
  message(FATAL_ERROR "student_rank with no argument (status ${status}) printed: ${usage}")
endif()
string(FIND "${start}" "\n${usage}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: the first 40 lines do not show the usage line that the "
                      "program prints:\n${usage}")
endif()
