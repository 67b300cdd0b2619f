// Standard output of a run: one stream over file descriptor 1 that carries
// everything the program prints, whose first failed write is the run's write
// error, and which can write a printed file back to its disk and drop its
// pages as it goes, so that they never fill a memory limit (whether a run
// needs that is the memory check's to say).
#ifndef STUDENT_RANK_OUTPUT_STANDARD_OUTPUT_H
#define STUDENT_RANK_OUTPUT_STANDARD_OUTPUT_H

#include <sys/types.h>

#include "output/output_file.h"

// A written-back file is written back and dropped in windows of this size:
// small, since the two windows that it holds at most are memory that a run
// near its limit must leave free, yet many pages to each wait for the disk.
inline constexpr off_t kWriteBackWindow = off_t{512} << 10;

// Makes stdout the stream over file descriptor 1, which is `file`, with
// its buffer (64 KiB, or line buffering on a terminal) and, with
// `write_back`, a file on a disk (OutputKind::kDroppable) written back
// through sync_file_range and dropped one window behind the writing, so that
// it holds two windows of page cache at most. Returns
// false when there is no memory for the stream, stdout then staying as it
// was. To be called once, before anything is written to stdout.
//
// The stream writes all it is given or fails: a short write is retried, and
// the first write that fails (or the write-back after it: ENOSPC or EIO of
// a disk that cannot store what it was given) ends all writing, so that the
// output stays a prefix of what the run printed; its errno is the run's
// write error.
bool set_up_standard_output(const OutputFile& file, bool write_back);

// Flushes and closes stdout as gnulib's close_stdout does. Returns 0 when
// nothing written to it was lost, else the errno of the first write that
// failed, or -1 when the reason is not known.
int close_standard_output();

// Returns `status` when `lost` (close_standard_output's answer) is 0; else
// says "<program>: write error: <reason>" on stderr and returns 1 in place
// of a status of 0 (any other status stays).
int report_standard_output(const char* program, int status, int lost);

// close_standard_output, then report_standard_output.
int finish_standard_output(const char* program, int status);

#endif  // STUDENT_RANK_OUTPUT_STANDARD_OUTPUT_H
