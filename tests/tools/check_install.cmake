# cmake -DBUILD=<build tree> -DPREFIX=<dir> -P check_install.cmake
# Fails unless installing BUILD into PREFIX gives a program that runs from
# there and a manual page that man finds under PREFIX.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${log}")
endif()
foreach(file bin/student_rank share/man/man1/student_rank.1)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${PREFIX}/${file} was not installed:\n${log}")
  endif()
endforeach()

execute_process(COMMAND ${PREFIX}/bin/student_rank WORKING_DIRECTORY ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 255 OR NOT out MATCHES "^Usage : ${PREFIX}/bin/student_rank <")
  message(FATAL_ERROR "the installed program with no argument ended with status ${status}, "
                      "expected 255 and the usage line \"Usage : ${PREFIX}/bin/student_rank <...\"; "
                      "it printed:\n${out}")
endif()

find_program(MAN_PROGRAM man)
if(NOT MAN_PROGRAM)
  message(FATAL_ERROR "man is not installed (Debian packages man-db and groff-base)")
endif()
execute_process(COMMAND ${MAN_PROGRAM} -M ${PREFIX}/share/man -w student_rank
                RESULT_VARIABLE status OUTPUT_VARIABLE found ERROR_VARIABLE found)
string(STRIP "${found}" found)
if(NOT status EQUAL 0 OR NOT found STREQUAL "${PREFIX}/share/man/man1/student_rank.1")
  message(FATAL_ERROR "man -M ${PREFIX}/share/man -w student_rank (status ${status}): ${found}")
endif()
