# Included by ctest when it lists the tests, with CMAKE, PYTHON, SCRIPT (a unittest
# file), ARGUMENTS (its options, a ;-list), DIRECTORY and FIXTURES (those its
# cases require, or empty) set: adds one test
# per case that the file defines, Class.testName as Class.Name, so that a new
# case runs with no change here. A case that skips itself shows as skipped.
set(lister [=[
import importlib.util, sys, unittest
found = importlib.util.spec_from_file_location("cases", sys.argv[1])
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
def cases(suite):
    for test in suite:
        yield from cases(test) if isinstance(test, unittest.TestSuite) else [test]
for test in cases(unittest.defaultTestLoader.loadTestsFromModule(module)):
    print(type(test).__name__ + "." + test._testMethodName)
]=])
execute_process(COMMAND ${PYTHON} -c "${lister}" ${SCRIPT}
                RESULT_VARIABLE status OUTPUT_VARIABLE listed ERROR_VARIABLE error)
get_filename_component(file ${SCRIPT} NAME_WE)
if(NOT status EQUAL 0)
  add_test(${file}.ListsItsCases ${CMAKE} -E echo "${SCRIPT} cannot be loaded: ${error}")
  set_tests_properties(${file}.ListsItsCases PROPERTIES WILL_FAIL TRUE)
  return()
endif()
string(REGEX MATCHALL "[^\n]+" ids "${listed}")
foreach(id IN LISTS ids)
  string(REGEX REPLACE "\\.test" "." name "${id}")
  # -v: a case that skips itself prints its reason.
  add_test(${name} ${PYTHON} ${SCRIPT} ${ARGUMENTS} -v ${id})
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${DIRECTORY}
                       SKIP_REGULAR_EXPRESSION "OK \\(skipped=")
  if(FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${FIXTURES})
  endif()
endforeach()
