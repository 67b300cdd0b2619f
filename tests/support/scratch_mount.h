// File systems mounted for a test, each on a directory of its own with a
// name of its own (other test processes mount beside it), unmounted and
// removed when the object goes. Mounting needs root; reason() says why not.
#ifndef STUDENT_RANK_TESTS_SCRATCH_MOUNT_H
#define STUDENT_RANK_TESTS_SCRATCH_MOUNT_H

#include <cstdint>
#include <string>
#include <vector>

class ScratchMount {
 public:
  // A tmpfs of `size` bytes on a new directory below `parent`.
  static ScratchMount tmpfs(const std::string& parent, std::uint64_t size);
  // An ext4 file system made in a sparse image file of `size` bytes at
  // `image` (which it removes at the end), loop-mounted on a new directory
  // below `parent`. The image may lie on a file system smaller than itself.
  // A `settled` one has no journal and few inodes, and has written all of
  // its own tables when it is mounted, so that afterwards the image grows by
  // the blocks of its files alone, whenever they are written back.
  static ScratchMount ext4(const std::string& parent, const std::string& image, std::uint64_t size,
                           bool settled = false);

  // An overlay on a new directory below `parent`, its upper and work
  // directories beside it on the file system of `parent`.
  static ScratchMount overlay(const std::string& parent);

  ScratchMount(ScratchMount&& other) noexcept;
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  ScratchMount& operator=(ScratchMount&&) = delete;
  ~ScratchMount();

  // The mount point.
  const std::string& path() const {
    return path_;
  }
  // Empty once mounted; else why not.
  const std::string& reason() const {
    return reason_;
  }

 private:
  ScratchMount() = default;
  std::string path_;
  std::string image_;
  std::string layers_;  // an overlay's lower, upper and work directories
  bool mounted_ = false;
  std::string reason_;
};

// The path of `tool` on PATH, or else in /usr/sbin or /sbin, which a bare
// environment such as cron's (PATH=/usr/bin:/bin) leaves out; empty when
// none of them holds it.
std::string find_tool(const std::string& tool);

// Runs `command` (its first word a path) and waits for it: empty when it
// ends with status 0, else the command, how it ended and what it printed.
std::string run_command(const std::vector<std::string>& command);

// How many of the file's pages are in the page cache, and how many it has.
struct Residency {
  std::uint64_t resident = 0;
  std::uint64_t pages = 0;
};
Residency page_cache_residency(const std::string& path);

#endif  // STUDENT_RANK_TESTS_SCRATCH_MOUNT_H
