# cmake -DSOURCE=<source tree> -DDIRECTORY=<dir> -P check_lint.cmake
# Fails unless scripts/lint, run in a copy of SOURCE that is no git checkout
# (as `git archive` gives it), checks the format of every C++ file of the
# copy and fails on a badly formatted one; and unless it fails on a tree
# without any C++ file rather than pass having checked nothing.

# The tree as exported: no .git, no build trees.
function(export_tree tree)
  file(REMOVE_RECURSE ${tree})
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source "${SOURCE}")
  file(COPY ${SOURCE}/ DESTINATION ${tree} REGEX "^${source}/(\\.git|build|build-[^/]*)$" EXCLUDE)
endfunction()

function(run_lint tree)
  execute_process(COMMAND ${tree}/scripts/lint RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(tree ${DIRECTORY}/exported)
export_tree(${tree})
file(WRITE ${tree}/src/badly_formatted.cpp "int  badly_formatted( ){return 0;}\n")
file(GLOB_RECURSE sources RELATIVE ${tree} ${tree}/*.cpp ${tree}/*.h)
list(LENGTH sources count)
run_lint(${tree})
if(status EQUAL 0)
  message(FATAL_ERROR "scripts/lint passed a badly formatted file:\n${out}")
endif()
if(NOT out MATCHES "== format \\(${count} files\\)\n")
  message(FATAL_ERROR "scripts/lint did not check the ${count} C++ files of the tree:\n${out}")
endif()
if(NOT out MATCHES "src/badly_formatted.cpp:1:[0-9]+: error: code should be clang-formatted")
  message(FATAL_ERROR "scripts/lint (status ${status}) did not point at the badly formatted "
                      "file:\n${out}")
endif()

# Nothing to check is a failure, not a pass.
set(tree ${DIRECTORY}/empty)
file(REMOVE_RECURSE ${tree})
file(COPY ${SOURCE}/scripts ${SOURCE}/.clang-format DESTINATION ${tree})
run_lint(${tree})
if(status EQUAL 0 OR NOT out MATCHES "no C\\+\\+ files")
  message(FATAL_ERROR "scripts/lint on a tree without C++ files (status ${status}):\n${out}")
endif()
