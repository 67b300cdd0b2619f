#include "output/output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// What a regular file on the file system of type `type` is to memory.
OutputKind regular_file_kind(long type) {
  switch (type) {
    case TMPFS_MAGIC:  // tmpfs, /dev/shm, memfd, System V shared memory
    case RAMFS_MAGIC:
    case HUGETLBFS_MAGIC:
      return OutputKind::kPinned;
    case OVERLAYFS_SUPER_MAGIC:
      return OutputKind::kOverlay;
    default:
      return OutputKind::kDroppable;
  }
}

// `kind`, with where the next write to `descriptor` of `status` lands.
OutputFile with_offset(OutputKind kind, int descriptor, const struct stat& status) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) {
    return {kind, -1, false};
  }
  // An appending descriptor writes at the end whatever its offset says; a
  // shell's >> leaves that offset at 0.
  if ((flags & O_APPEND) != 0) {
    return {kind, S_ISREG(status.st_mode) ? status.st_size : -1, true};
  }
  return {kind, lseek(descriptor, 0, SEEK_CUR), false};
}

}  // namespace

OutputFile find_output_file(int descriptor) {
  if (fcntl(descriptor, F_GETFD) < 0) {
    return {OutputKind::kClosed, -1, false};
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    return {OutputKind::kOther, -1, false};
  }
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    return {OutputKind::kPipe, -1, false};
  }
  if (isatty(descriptor) != 0) {
    return {OutputKind::kTerminal, -1, false};
  }
  // A block device's pages are the device's page cache, which is written
  // back and dropped as a file's is. (fstatfs would name the file system of
  // its node in /dev, a tmpfs.)
  if (S_ISBLK(status.st_mode)) {
    return with_offset(OutputKind::kDroppable, descriptor, status);
  }
  if (!S_ISREG(status.st_mode)) {
    return {OutputKind::kOther, -1, false};
  }
  struct statfs system {};
  const OutputKind kind = fstatfs(descriptor, &system) == 0
                              ? regular_file_kind(static_cast<long>(system.f_type))
                              : OutputKind::kPinned;
  return with_offset(kind, descriptor, status);
}
