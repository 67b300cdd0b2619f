// What a run's standard output is, found once before anything is decided
// and read by every part that cares: the memory check (whether the printed
// pages stay in memory, where pages are taken ahead), the stream that carries
// the tables (closed, line-buffered on a terminal) and the status line
// (whether the tables reach the screen).
#ifndef STUDENT_RANK_OUTPUT_OUTPUT_FILE_H
#define STUDENT_RANK_OUTPUT_OUTPUT_FILE_H

#include <sys/types.h>

enum class OutputKind {
  kClosed,     // no open file behind the descriptor
  kTerminal,   // a terminal
  kPipe,       // a pipe or a socket, whose reader may be a pager on the screen
  kOther,      // another character device (/dev/null), or a file that fstat cannot describe
  kDroppable,  // a regular file on a disk's file system, or a block device: pages written back
  kPinned,     // a regular file whose pages stay in memory (tmpfs, ramfs, hugetlbfs), or on a
               // file system that fstatfs cannot name
  kOverlay,    // a regular file on an overlay, whose pages are those of a file beneath it
};

struct OutputFile {
  OutputKind kind = OutputKind::kClosed;
  // Where the run's first byte will land: the end of the file for a file
  // opened for appending, the file's offset otherwise; -1 where there is no
  // offset (a pipe, a terminal) or it cannot be told.
  off_t write_offset = -1;
  // Whether every write lands at the file's end, wherever others have
  // written it to by then (O_APPEND, as a shell's >> opens it).
  bool appends = false;
};

// What the open file `descriptor` is, from fcntl, fstat, fstatfs and lseek,
// which change nothing. To be asked once per run, of standard output.
OutputFile find_output_file(int descriptor);

#endif  // STUDENT_RANK_OUTPUT_OUTPUT_FILE_H
