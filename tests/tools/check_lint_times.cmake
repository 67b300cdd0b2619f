# cmake -DSOURCE=<source tree> -DDIRECTORY=<dir> -P check_lint_times.cmake
# Fails unless scripts/lint fails on a time quoted in the prose of the README
# and of a page of docs/ that it was not told of by name, and names each
# line; and unless it lets the same time through on the stamped pages that
# scripts write. In a small copy of SOURCE: the scripts, the docs and one
# C++ file.
set(tree ${DIRECTORY}/planted)
file(REMOVE_RECURSE ${tree})
file(COPY ${SOURCE}/scripts ${SOURCE}/.clang-format ${SOURCE}/docs DESTINATION ${tree})
file(COPY ${SOURCE}/src/bubblesort.cpp DESTINATION ${tree}/src)
file(READ ${SOURCE}/README.md readme)
file(WRITE ${tree}/README.md "${readme}\nA run takes 3.2 s here.\n")
file(WRITE ${tree}/docs/new-page.md "# A page\n\nIt took 4.5 s.\n")
file(APPEND ${tree}/docs/scaling.md "\nThis run took 6.5 s.\n")
execute_process(COMMAND ${tree}/scripts/lint RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "README\\.md:[0-9]+: \"3\\.2 s\" is an absolute time")
  message(FATAL_ERROR "scripts/lint (status ${status}) let a time in the README through:\n${out}")
endif()
if(NOT out MATCHES "docs/new-page\\.md:3: \"4\\.5 s\" is an absolute time")
  message(FATAL_ERROR "scripts/lint let a time in a new page of docs/ through:\n${out}")
endif()
if(out MATCHES "scaling\\.md")
  message(FATAL_ERROR "scripts/lint took the stamped docs/scaling.md for prose:\n${out}")
endif()
