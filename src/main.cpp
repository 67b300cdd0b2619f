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

// The grade table and the rank table of a run, from their row-pointer
// arrays to their rows: whatever was built is released when the owner goes,
// the rows of the grade table, then those of the rank table, then the two
// row-pointer arrays, grade table first. Every slot starts null, so that a
// build that failed partway leaves nothing that free_array cannot release.
class StudentTables {
 public:
  explicit StudentTables(int students_length)
      : students_length_(students_length),
        student_grades_(allocate_table(students_length)),
        student_ranks_(allocate_table(students_length)) {}
  StudentTables(const StudentTables&) = delete;
  StudentTables& operator=(const StudentTables&) = delete;
  ~StudentTables() {
    if (student_grades_ != nullptr) {
      free_array(student_grades_, students_length_);
    }
    if (student_ranks_ != nullptr) {
      free_array(student_ranks_, students_length_);
    }
    std::free(student_grades_);
    std::free(student_ranks_);
  }

  // Whether both row-pointer arrays were allocated.
  bool allocated() const {
    return student_grades_ != nullptr && student_ranks_ != nullptr;
  }
  int** grades() const {
    return student_grades_;
  }
  int** ranks() const {
    return student_ranks_;
  }

 private:
  // Null when the allocator refuses.
  static int** allocate_table(int students_length) {
    const std::size_t slots = students_length > 0 ? static_cast<std::size_t>(students_length) : 1;
    return static_cast<int**>(std::calloc(slots, sizeof(int*)));
  }

  int students_length_;
  int** student_grades_;
  int** student_ranks_;
};

// Builds, ranks and (in debug mode) prints both tables, then releases them.
// Returns false, having printed nothing, when memory ran out.
bool rank_students(int students_length, int grades_length, int debug_mode) {
  progress_start(students_length, grades_length, debug_mode != 0);
  bool built = false;
  {
    const StudentTables tables(students_length);
    try {
      if (tables.allocated()) {
        generate_grades(tables.grades(), students_length, grades_length);
        generate_ranks(tables.ranks(), students_length, grades_length);
        sort_students(tables.ranks(), tables.grades(), students_length, grades_length);
        built = true;
      }
    } catch (const std::bad_alloc&) {
      built = false;
    }
    if (built && debug_mode != 0) {
      progress_printing();
      print_student_array(tables.grades(), students_length, grades_length);
      print_student_array(tables.ranks(), students_length, grades_length);
    }
  }
  progress_stop();
  return built;
}

// "1 student", "2 students", "-1 students".
const char* plural(int count) {
  return count == 1 ? "" : "s";
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = program_name(argc, argv);
  if (argc != 4) {
    set_up_standard_output(false);
    std::printf("Usage : %s <number of student> <number of grade per student> <debug mode : 0|1>\n",
                program);
    return finish_standard_output(program, -1);
  }
  const int students_length = parse_argument(argv[1]);
  const int grades_length = parse_argument(argv[2]);
  const int debug_mode = parse_argument(argv[3]);

  const RunPlan plan = plan_run(students_length, grades_length, debug_mode, STDOUT_FILENO);
  const bool fits = set_up_standard_output(plan.write_back) && plan.fits;
  if (!fits || !rank_students(students_length, grades_length, debug_mode)) {
    std::fprintf(stderr, "%s: not enough memory for %d student%s with %d grade%s\n", program,
                 students_length, plural(students_length), grades_length, plural(grades_length));
    return finish_standard_output(program, 1);
  }
  return finish_standard_output(program, 0);
}
