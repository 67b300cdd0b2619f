// student_rank S G D: ranks S students at each of their G random grades and,
// when D is not 0, prints the grade table and the rank table.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "command_line.h"
#include "memory.h"
#include "output_file.h"
#include "progress.h"
#include "student_rank.h"

namespace {

// A row-pointer array with every slot null, so that free_array can release
// whatever a failed build left behind. Null when the allocator refuses.
int** allocate_table(int students_length) {
  const std::size_t slots = students_length > 0 ? static_cast<std::size_t>(students_length) : 1;
  return static_cast<int**>(std::calloc(slots, sizeof(int*)));
}

// Builds, ranks and (in debug mode) prints both tables, then releases them.
// Returns false, having printed nothing, when memory ran out.
bool rank_students(int students_length, int grades_length, int debug_mode) {
  progress_start(students_length, grades_length, debug_mode != 0);
  int** student_grades = allocate_table(students_length);
  int** student_ranks = allocate_table(students_length);
  bool built = student_grades != nullptr && student_ranks != nullptr;
  if (built) {
    try {
      generate_grades(student_grades, students_length, grades_length);
      generate_ranks(student_ranks, students_length, grades_length);
      sort_students(student_ranks, student_grades, students_length, grades_length);
    } catch (const std::bad_alloc&) {
      built = false;
    }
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
  progress_stop();
  return built;
}

// 0 when everything written to standard output reached it, else 1 with the
// reason on standard error: a full disk or a closed stream is no success.
// As gnulib's close_stream does, errno is read only when the flush has just
// failed, so it is that failure's reason; when an earlier write failed and
// the flush found nothing left to write, no reason is known and none is given.
int finish_output(const char* program) {
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno));
    return 1;
  }
  if (std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: write error\n", program);
    return 1;
  }
  return 0;
}

// Gives stdout a large buffer when it is not a terminal, so that a file or a
// pipe receives the tables in few large writes; a terminal keeps its line
// buffering. To be called before anything is written to stdout.
void buffer_standard_output() {
  if (isatty(STDOUT_FILENO) == 0) {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t output_cache = bound_output_cache();
  buffer_standard_output();
  const char* program = program_name(argc, argv);
  if (argc != 4) {
    std::printf("Usage : %s <number of student> <number of grade per student> <debug mode : 0|1>\n",
                program);
    return -1;
  }
  const int students_length = parse_argument(argv[1]);
  const int grades_length = parse_argument(argv[2]);
  const int debug_mode = parse_argument(argv[3]);

  if (!tables_fit_in_memory(students_length, grades_length, debug_mode != 0 ? output_cache : 0) ||
      !rank_students(students_length, grades_length, debug_mode)) {
    std::fprintf(stderr, "%s: not enough memory for %d students with %d grades\n", program,
                 students_length, grades_length);
    return 1;
  }
  return finish_output(program);
}
