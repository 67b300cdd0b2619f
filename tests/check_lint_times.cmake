# cmake -DSOURCE=<source tree> -DDIRECTORY=<dir> -P check_lint_times.cmake
# Fails unless scripts/lint fails on a README whose prose quotes a time, and
# names the line, in a small copy of SOURCE: the scripts, the docs it checks
# and one C++ file.
set(tree ${DIRECTORY}/planted)
file(REMOVE_RECURSE ${tree})
file(COPY ${SOURCE}/scripts ${SOURCE}/.clang-format DESTINATION ${tree})
file(COPY ${SOURCE}/docs/performance.md DESTINATION ${tree}/docs)
file(COPY ${SOURCE}/src/bubblesort.cpp DESTINATION ${tree}/src)
file(READ ${SOURCE}/README.md readme)
file(WRITE ${tree}/README.md "${readme}\nA run takes 3.2 s here.\n")
execute_process(COMMAND ${tree}/scripts/lint RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "README\\.md:[0-9]+: \"3\\.2 s\" is an absolute time")
  message(FATAL_ERROR "scripts/lint (status ${status}) let a time in the README through:\n${out}")
endif()
