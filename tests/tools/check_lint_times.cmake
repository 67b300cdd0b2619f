# cmake -DSOURCE=<source tree> -DDIRECTORY=<dir> -P check_lint_times.cmake
# Fails unless scripts/lint fails on a time quoted in the prose of the README
# and of a page of docs/ that it was not told of by name, and names each
# line; and unless it lets the same time through on the stamped pages that
# scripts write. In a small copy of SOURCE (the scripts, the docs and one
# C++ file that a small CMakeLists.txt compiles) that lint passes as it is,
# so that only the planted times can fail it.
set(tree ${DIRECTORY}/planted)
file(REMOVE_RECURSE ${tree})
file(COPY ${SOURCE}/scripts ${SOURCE}/.clang-format ${SOURCE}/.clang-tidy ${SOURCE}/docs
          ${SOURCE}/README.md DESTINATION ${tree})
file(COPY ${SOURCE}/src/bubblesort.cpp ${SOURCE}/src/bubblesort.h DESTINATION ${tree}/src)
file(WRITE ${tree}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(planted CXX)\n"
                                  "add_library(planted OBJECT src/bubblesort.cpp)\n")

function(run_lint)
  execute_process(COMMAND ${tree}/scripts/lint RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

run_lint()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scripts/lint (status ${status}) failed the small copy before any time "
                      "was planted in it:\n${out}")
endif()

file(APPEND ${tree}/README.md "\nA run takes 3.2 s here.\n")
file(WRITE ${tree}/docs/new-page.md "# A page\n\nIt took 4.5 s.\n")
file(APPEND ${tree}/docs/scaling.md "\nThis run took 6.5 s.\n")
run_lint()
if(status EQUAL 0 OR NOT out MATCHES "README\\.md:[0-9]+: \"3\\.2 s\" is an absolute time")
  message(FATAL_ERROR "scripts/lint (status ${status}) let a time in the README through:\n${out}")
endif()
if(NOT out MATCHES "docs/new-page\\.md:3: \"4\\.5 s\" is an absolute time")
  message(FATAL_ERROR "scripts/lint let a time in a new page of docs/ through:\n${out}")
endif()
if(out MATCHES "scaling\\.md")
  message(FATAL_ERROR "scripts/lint took the stamped docs/scaling.md for prose:\n${out}")
endif()
