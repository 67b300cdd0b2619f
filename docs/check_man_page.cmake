# cmake -DPAGE=<file.1> -P check_man_page.cmake
# Fails unless man renders PAGE without a warning and the rendered page has
# every section a reader of this program looks for.
find_program(MAN_PROGRAM man)
if(NOT MAN_PROGRAM)
  message(FATAL_ERROR "man is not installed (Debian packages man-db and groff-base)")
endif()
set(ENV{MANPAGER} cat)
set(ENV{MANWIDTH} 80)
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND ${MAN_PROGRAM} --warnings -l ${PAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man --warnings -l ${PAGE} (status ${status}):\n${warnings}")
endif()
foreach(section NAME SYNOPSIS DESCRIPTION "OUTPUT FORMAT" "EXIT STATUS" FILES EXAMPLES)
  if(NOT text MATCHES "\n${section}\n")
    message(FATAL_ERROR "${PAGE} has no section ${section}:\n${text}")
  endif()
endforeach()

# The statuses a script meets: the usage error's -1 as a shell sees it, and
# the file size limit's signal.
string(REGEX MATCH "\nEXIT STATUS\n.*\nENVIRONMENT\n" statuses "${text}")
foreach(status 0 255 1 153)
  if(NOT statuses MATCHES "\n +${status} ")
    message(FATAL_ERROR "${PAGE}: EXIT STATUS gives no status ${status}:\n${statuses}")
  endif()
endforeach()

# The footer's source names no version: the program prints none (--version
# is a wrong argument count like any other).
file(STRINGS ${PAGE} heading REGEX "^\\.TH ")
if(NOT heading MATCHES "^\\.TH [^ ]+ [0-9]+ [^ ]+ \"student_rank\"")
  message(FATAL_ERROR "${PAGE}: the footer should name the program without a version, "
                      "which the program does not print: ${heading}")
endif()
