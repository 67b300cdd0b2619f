#include "memory/output_pages.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cstddef>

#include "memory/kernel_files.h"
#include "memory/kernel_text.h"

namespace {

// Whether files of the file system of type `type` keep their pages in memory.
bool pages_pinned(long type) {
  switch (type) {
    case TMPFS_MAGIC:  // tmpfs, /dev/shm, memfd, System V shared memory
    case RAMFS_MAGIC:
    case HUGETLBFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the overlay that holds `file` may keep the file's pages in memory,
// from the file's mount (/proc/self/fdinfo) and that mount's upperdir= in
// /proc/self/mountinfo. Only an upper directory that resolves, as an absolute
// path, to a file system that keeps its pages on a disk makes the file
// droppable; an upper directory given relative to where the overlay was
// mounted, moved since, outside this process's view (a container's root, whose
// layers lie on the host) or missing leaves the file counted as memory.
bool overlay_may_pin(int file) {
  const std::string fdinfo = read_file("/proc/self/fdinfo/" + std::to_string(file)).value_or("");
  const std::string mountinfo = read_file("/proc/self/mountinfo").value_or("");
  constexpr std::string_view kKey = "\nmnt_id:\t";
  const std::size_t key = fdinfo.find(kKey);
  if (key == std::string::npos) {
    return true;
  }
  const std::size_t id_start = key + kKey.size();
  const std::string_view id =
      std::string_view(fdinfo).substr(id_start, fdinfo.find('\n', id_start) - id_start);
  for (const std::string_view line : split(mountinfo, '\n')) {
    const std::optional<MountLine> mount = parse_mount_line(line);
    if (!mount || mount->id != id) {
      continue;
    }
    if (mount->type != "overlay") {
      return true;
    }
    // An option's value holds no comma of its own: mountinfo escapes it.
    for (const std::string_view option : split(mount->super_options, ',')) {
      constexpr std::string_view kUpper = "upperdir=";
      if (option.substr(0, kUpper.size()) != kUpper) {
        continue;
      }
      const std::optional<std::string> upper = overlay_upper_path(option.substr(kUpper.size()));
      struct statfs system {};
      return !upper || upper->empty() || upper->front() != '/' ||
             statfs(upper->c_str(), &system) != 0 || pages_pinned(static_cast<long>(system.f_type));
    }
    return true;
  }
  return true;
}

}  // namespace

std::optional<std::string> overlay_upper_path(std::string_view shown) {
  const std::optional<std::string> escaped = unescape_mount_field(shown);
  if (!escaped) {
    return std::nullopt;
  }
  std::string path;
  for (std::size_t i = 0; i < escaped->size(); ++i) {
    if ((*escaped)[i] == '\\') {
      if (++i == escaped->size()) {
        return std::nullopt;
      }
    }
    path += (*escaped)[i];
  }
  return path;
}

bool overlay_upper_on_disk(int file) {
  return !overlay_may_pin(file);
}
