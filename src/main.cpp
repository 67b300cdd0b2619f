// student_rank S G D: ranks S students at each of their G random grades and,
// when D is not 0, prints the grade table and the rank table.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <unistd.h>

#include "command_line.h"
#include "memory/memory.h"
#include "output/standard_output.h"
#include "status_line/status_line.h"
#include "student_rank.h"

namespace {

// "1 student", "2 students", "-1 students".
const char* plural(int count) {
  return count == 1 ? "" : "s";
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = program_name(argc, argv);
  const OutputFile output = find_output_file(STDOUT_FILENO);
  if (argc != 4) {
    set_up_standard_output(output, false);
    std::printf("Usage : %s <number of student> <number of grade per student> <debug mode : 0|1>\n",
                program);
    return finish_standard_output(program, -1);
  }
  const int students_length = parse_argument(argv[1]);
  const int grades_length = parse_argument(argv[2]);
  const int debug_mode = parse_argument(argv[3]);

  const RunPlan plan = plan_run(students_length, grades_length, debug_mode, output);
  const bool fits = set_up_standard_output(output, plan.write_back) && plan.fits;

  // The run itself. Every row-pointer slot starts null, so that whatever a
  // build that ran out of memory left is released as a finished table is:
  // free_array on the grade table, then on the rank table, then the two
  // row-pointer arrays, grade table first.
  bool built = false;
  if (fits) {
    progress_start(students_length, grades_length, debug_mode != 0, output);
    const std::size_t slots = students_length > 0 ? static_cast<std::size_t>(students_length) : 1;
    int** student_grades = static_cast<int**>(std::calloc(slots, sizeof(int*)));
    int** student_ranks = static_cast<int**>(std::calloc(slots, sizeof(int*)));
    try {
      if (student_grades != nullptr && student_ranks != nullptr) {
        generate_grades(student_grades, students_length, grades_length);
        generate_ranks(student_ranks, students_length, grades_length);
        sort_students(student_ranks, student_grades, students_length, grades_length);
        built = true;
      }
    } catch (const std::bad_alloc&) {
      built = false;
    }
    if (built && debug_mode != 0) {
      progress_printing();
      print_student_array(student_grades, students_length, grades_length);
      print_student_array(student_ranks, students_length, grades_length);
    }
    if (student_grades != nullptr) {
      free_array(student_grades, students_length);
    }
    if (student_ranks != nullptr) {
      free_array(student_ranks, students_length);
    }
    std::free(student_grades);
    std::free(student_ranks);
  }
  // Standard output is closed before the line's end, which may wait for a
  // stopped terminal: its reader never waits with it.
  const int lost = close_standard_output();
  progress_stop();
  if (!built) {
    std::fprintf(stderr, "%s: not enough memory for %d student%s with %d grade%s\n", program,
                 students_length, plural(students_length), grades_length, plural(grades_length));
  }
  return report_standard_output(program, built ? 0 : 1, lost);
}
