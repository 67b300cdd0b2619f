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
