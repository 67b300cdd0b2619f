// student_rank_stage_costs S G: times each stage of a run of S students with
// G grades, routine by routine as the run calls them, and prints what each
// costs per unit on standard error (standard output takes the printed tables,
// on /dev/null): the figures behind the status line's estimate of a run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "heapsort.h"
#include "student_rank.h"

namespace {

// Only differences between two readings mean anything; the steady clock never steps back, so none
// is negative.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STUDENTS GRADES\n", argv[0]);
    return 2;
  }
  const int students = std::atoi(argv[1]);
  const int grades = std::atoi(argv[2]);
  // One student would make log2 zero and leave the sorting cost divided by zero. Text that atoi
  // reads as 0 is turned away here too.
  if (students < 2 || grades < 1) {
    std::fprintf(stderr, "%s: at least 2 students and 1 grade\n", argv[0]);
    return 2;
  }
  auto** grade_table = static_cast<int**>(std::calloc(students, sizeof(int*)));
  auto** rank_table = static_cast<int**>(std::calloc(students, sizeof(int*)));
  const double start = seconds_now();
  generate_grades(grade_table, students, grades);
  // Each reading ends one stage and starts the next, so no time falls between them.
  const double drawn = seconds_now();
  generate_ranks(rank_table, students, grades);
  const double built = seconds_now();
  // sort_students' passes, with a clock between their parts.
  double copying = 0;
  double sorting = 0;
  double looking_up = 0;
  for (int i = 0; i < grades; ++i) {
    const double column_start = seconds_now();
    // The allocation counts as copying, while the free below comes after the last reading and
    // counts in no stage but the total.
    int* column = static_cast<int*>(std::malloc(sizeof(int) * students));
    for (int j = 0; j < students; ++j) {
      column[j] = grade_table[j][i];
    }
    const double copied = seconds_now();
    // Has to come before the lookups, which need an ascending column. It sorts the copy, so
    // grade_table keeps the students' order.
    heapsort(column, students);
    const double sorted = seconds_now();
    for (int j = 0; j < students; ++j) {
      // The rank counts from the top, equal grades sharing the best place: in 3 5 5 9, 9 gets 1,
      // both 5s get 2 and 3 gets 4.
      rank_table[j][i] = find_rank_student(grade_table[j][i], column, students);
    }
    const double ranked = seconds_now();
    std::free(column);
    copying += copied - column_start;
    sorting += sorted - copied;
    looking_up += ranked - sorted;
  }
  // The report goes to standard error, so it stays visible after this.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 1;
  }
  // Static because stdout still uses the buffer when it is closed at exit, after main has
  // returned. It has to be set before anything is written to the reopened stream.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const double print_start = seconds_now();
  print_student_array(grade_table, students, grades);
  print_student_array(rank_table, students, grades);
  // Brings the last buffered output into the printing time.
  std::fflush(stdout);
  const double printed = seconds_now();
  // Releases the rows; the arrays of row pointers are freed after the last reading.
  free_array(grade_table, students);
  free_array(rank_table, students);
  const double released = seconds_now();
  std::free(grade_table);
  std::free(rank_table);

  // Doubles keep the products from overflowing int and the divisions from truncating. With 1024
  // students and 10 grades, cells is 10240 and steps is 102400.
  const double rows = students;
  const double cells = rows * grades;
  const double steps = cells * std::log2(rows);
  std::fprintf(stderr, "%d students, %d grades: %.3f s in all\n", students, grades,
               released - start);
  std::fprintf(stderr, "drawing    %7.1f ns per row, %6.2f ns per cell\n",
               (drawn - start) / rows * 1e9, (drawn - start) / cells * 1e9);
  std::fprintf(stderr, "rank rows  %7.1f ns per row, %6.2f ns per cell\n",
               (built - drawn) / rows * 1e9, (built - drawn) / cells * 1e9);
  std::fprintf(stderr, "copying    %7.2f ns per cell\n", copying / cells * 1e9);
  std::fprintf(stderr, "sorting    %7.2f ns per element and level (n log2 n)\n",
               sorting / steps * 1e9);
  std::fprintf(stderr, "looking up %7.2f ns per cell\n", looking_up / cells * 1e9);
  // Both tables were printed, hence twice the rows and cells; 1e9 turns seconds into nanoseconds.
  std::fprintf(stderr, "printing   %7.1f ns per row, %6.2f ns per cell (both tables)\n",
               (printed - print_start) / (2 * rows) * 1e9,
               (printed - print_start) / (2 * cells) * 1e9);
  std::fprintf(stderr, "releasing  %7.1f ns per row\n", (released - printed) / (2 * rows) * 1e9);
  return 0;
}
