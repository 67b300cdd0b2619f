# cmake -DREADME=<README.md> -DPROGRAM=<student_rank> -DDIRECTORY=<dir>
#       -P check_readme_start.cmake
# Fails unless the README's first 40 lines hold the command that builds and
# runs the example, and the usage line as the program prints it when it is
# run as the README's build leaves it, build/student_rank, with a wrong
# number of arguments.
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

# The program prints the name it was run by.
file(REMOVE_RECURSE ${DIRECTORY})
file(MAKE_DIRECTORY ${DIRECTORY}/build)
file(CREATE_LINK ${PROGRAM} ${DIRECTORY}/build/student_rank SYMBOLIC)
set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)
execute_process(COMMAND build/student_rank WORKING_DIRECTORY ${DIRECTORY}
                RESULT_VARIABLE status OUTPUT_VARIABLE usage)
if(NOT status EQUAL 255 OR NOT usage MATCHES "^Usage : build/student_rank [^\n]+\n$")
  message(FATAL_ERROR "build/student_rank with no argument ended with status ${status}, expected "
                      "255 and the usage line \"Usage : build/student_rank <...>\"; it printed: "
                      "${usage}")
endif()
string(FIND "${start}" "\n${usage}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: the first 40 lines do not show the usage line that "
                      "build/student_rank prints:\n${usage}")
endif()
