# The profile target: `cmake --build <build> --target profile` profiles a run
# large enough for gprof's samples to mean something: <build>/profile.txt,
# and its call graph drawn in <build>/profile.svg. The tools are found here,
# once, when the tree is configured; a missing python3 or dot leaves the
# picture out, and says so when the target runs.
set(STUDENT_RANK_PROFILE_WORKLOAD "2000000 10 0" CACHE STRING
    "The arguments of the run that the profile target profiles")
option(STUDENT_RANK_PROFILE_ALL_ROUTINES
       "Draw every routine in the profile target's call graph, none folded into its file's box"
       OFF)
find_program(GPROF_EXECUTABLE gprof)
find_program(DOT_EXECUTABLE dot)
find_package(Python3 COMPONENTS Interpreter QUIET)
add_custom_target(profile
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:student_rank>
          -DWORKLOAD=${STUDENT_RANK_PROFILE_WORKLOAD} -DDIRECTORY=${PROJECT_BINARY_DIR}
          -DPROFILED=${STUDENT_RANK_PROFILING}
          "-DOBJECTS=$<TARGET_OBJECTS:student_rank_core>;$<TARGET_OBJECTS:student_rank>"
          -DGRAPH_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/profile-graph
          -DGPROF=${GPROF_EXECUTABLE} -DNM=${CMAKE_NM} -DPYTHON=${Python3_EXECUTABLE}
          -DDOT=${DOT_EXECUTABLE} -DALL_ROUTINES=${STUDENT_RANK_PROFILE_ALL_ROUTINES}
          -P ${CMAKE_CURRENT_LIST_DIR}/profile.cmake
  DEPENDS student_rank
  USES_TERMINAL VERBATIM)
