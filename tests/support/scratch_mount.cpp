/*
 * Mounts temporary file systems for tests and measures how much of a file sits in the page cache.
 * Each ScratchMount factory records a path in the object as soon as it is made or about to be, and
 * sets mounted_ last, so the destructor can undo a half-finished setup as well as a complete one.
 * Failures come back as text in reason_ rather than as exceptions. The tmpfs and overlay variants
 * call mount(2) directly, while ext4 finds mkfs.ext4 and mount(8) with find_tool and runs them
 * through run_command.
 */
#include "scratch_mount.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace {

// mkdtemp replaces the XXXXXX in place, so on success `pattern` itself is the new directory's
// name: parent "/tmp", role "tmpfs" and process 42 give something like "/tmp/tmpfs.42.aB3xYz". An
// empty result means failure, and callers test for it.
std::string make_directory(const std::string& parent, const char* role) {
  std::string pattern = parent + "/" + role + "." + std::to_string(getpid()) + ".XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

}  // namespace

ScratchMount ScratchMount::tmpfs(const std::string& parent, std::uint64_t size) {
  ScratchMount mount_point;
  mount_point.path_ = make_directory(parent, "tmpfs");
  if (mount_point.path_.empty()) {
    mount_point.reason_ = "cannot make a directory below " + parent;
    return mount_point;
  }
  const std::string options = "size=" + std::to_string(size);
  // path_ is already set here, so a refused mount still leaves the destructor a directory to
  // remove, while mounted_ stays false and no unmount is tried.
  if (mount("none", mount_point.path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    mount_point.reason_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
    return mount_point;
  }
  mount_point.mounted_ = true;
  return mount_point;
}

std::string find_tool(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "";
  directories += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    // The last entry has no colon after it, so find gives npos and min turns that into the
    // string's end. With PATH=/bin the list is 20 characters long; the last `end` is 20, `start`
    // becomes 21 and the loop stops.
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string directory = directories.substr(start, end - start);
    // An empty entry in PATH means the current directory, as it does in a shell. An unset PATH
    // produces one too, since the list then begins with a colon.
    std::string candidate = (directory.empty() ? "." : directory) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string run_command(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& word : command) {
    line += (line.empty() ? "" : " ") + word;
  }
  int ends[2];
  // Close-on-exec keeps both pipe ends out of the program that is run; the copies dup2 makes below
  // do not inherit the flag, so its output still reaches the pipe.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return line + ": cannot make a pipe: " + std::strerror(errno);
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the parent's exit handlers and buffered output,
    // which the fork duplicated; the caller then sees "status 127".
    _exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file.
  close(ends[1]);
  std::string said;
  char block[4096];
  // The output is drained before waitpid, because a child that fills the pipe would block and
  // never exit. An interrupted read is retried.
  for (ssize_t got; (got = read(ends[0], block, sizeof block)) != 0;) {
    if (got > 0) {
      said.append(block, static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(ends[0]);
  int status = 0;
  // The test for a failed fork comes first, since waitpid(-1) would wait for any child of the test
  // process.
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return line + ": cannot be started: " + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return "";
  }
  while (!said.empty() && said.back() == '\n') {
    said.pop_back();
  }
  const std::string ended = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
  return line + " ended with " + ended + (said.empty() ? ", printing nothing" : ": " + said);
}

ScratchMount ScratchMount::ext4(const std::string& parent, const std::string& image,
                                std::uint64_t size, bool settled) {
  ScratchMount mount_point;
  const std::string mkfs = find_tool("mkfs.ext4");
  const std::string mount_tool = find_tool("mount");
  if (mkfs.empty() || mount_tool.empty()) {
    mount_point.reason_ = std::string(mkfs.empty() ? "mkfs.ext4 (Debian package e2fsprogs)"
                                                   : "mount (Debian package mount)") +
                          " is not on PATH, in /usr/sbin or in /sbin";
    return mount_point;
  }
  mount_point.path_ = make_directory(parent, "ext4");
  if (mount_point.path_.empty()) {
    mount_point.reason_ = "cannot make a directory below " + parent;
    return mount_point;
  }
  // Recorded before the file is opened, so the destructor unlinks the image whichever later step
  // fails. A file already at that path is truncated and finally removed.
  mount_point.image_ = image;
  const int file = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate sets the length without writing data, which is what keeps the image sparse.
  if (file < 0 || ftruncate(file, static_cast<off_t>(size)) != 0) {
    mount_point.reason_ = "cannot make the image " + image + " of " + std::to_string(size) +
                          " bytes: " + std::strerror(errno);
    if (file >= 0) {
      close(file);
    }
    return mount_point;
  }
  close(file);
  // Lazy initialisation writes the inode tables and the journal only as
  // they are used, so that a sparse image stays thin; the kernel then zeroes
  // the inode tables in the background, and the journal takes blocks at
  // every commit, both at times of their own. A settled image has neither.
  std::vector<std::string> make = {mkfs, "-q", "-F"};
  if (settled) {
    make.insert(make.end(), {"-O", "^has_journal", "-N", "64", "-E", "lazy_itable_init=0"});
  } else {
    make.insert(make.end(), {"-E", "lazy_itable_init=1,lazy_journal_init=1"});
  }
  make.push_back(image);
  // reason_ doubles as the success flag: run_command returns an empty string on success, so the
  // mount runs only after mkfs has succeeded.
  mount_point.reason_ = run_command(make);
  if (mount_point.reason_.empty()) {
    mount_point.reason_ =
        run_command({mount_tool, "-t", "ext4", "-o", "loop", image, mount_point.path_});
  }
  if (!mount_point.reason_.empty()) {
    mount_point.reason_ = "cannot make and loop-mount an ext4 image: " + mount_point.reason_;
    return mount_point;
  }
  mount_point.mounted_ = true;
  return mount_point;
}

ScratchMount ScratchMount::overlay(const std::string& parent) {
  ScratchMount mount_point;
  // Both directories are attempted before either is checked, so if just one is made the destructor
  // still removes it. Upper and work share one parent because overlayfs requires them on the same
  // file system.
  mount_point.layers_ = make_directory(parent, "layers");
  mount_point.path_ = make_directory(parent, "overlay");
  if (mount_point.path_.empty() || mount_point.layers_.empty()) {
    mount_point.reason_ = "cannot make directories below " + parent;
    return mount_point;
  }
  const std::string& layers = mount_point.layers_;
  for (const char* layer : {"/lower", "/upper", "/work"}) {
    mkdir((layers + layer).c_str(), 0755);
  }
  const std::string options =
      "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
  if (mount("overlay", mount_point.path_.c_str(), "overlay", 0, options.c_str()) != 0) {
    mount_point.reason_ = "cannot mount an overlay: " + std::string(std::strerror(errno));
    return mount_point;
  }
  mount_point.mounted_ = true;
  return mount_point;
}

ScratchMount::ScratchMount(ScratchMount&& other) noexcept
    : path_(std::move(other.path_)),
      image_(std::move(other.image_)),
      layers_(std::move(other.layers_)),
      mounted_(std::exchange(other.mounted_, false)),
      reason_(std::move(other.reason_)) {}

ScratchMount::~ScratchMount() {
  // A loop device mounted by mount(8) goes with the unmount. Right after a
  // run, its files can still be busy for a moment.
  for (int attempt = 0; mounted_ && attempt < 100 && umount(path_.c_str()) != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!path_.empty()) {
    rmdir(path_.c_str());
  }
  if (!image_.empty()) {
    unlink(image_.c_str());
  }
  if (!layers_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(layers_, ignored);
  }
}

Residency page_cache_residency(const std::string& path) {
  Residency residency;
  const int file = open(path.c_str(), O_RDONLY);
  struct stat status {};
  // An empty file reports zero pages here, because mmap rejects a length of zero.
  if (file < 0 || fstat(file, &status) != 0 || status.st_size == 0) {
    if (file >= 0) {
      close(file);
    }
    return residency;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
  // The mapping keeps its own reference to the file, so the descriptor can go at once.
  close(file);
  if (map == MAP_FAILED) {
    return residency;
  }
  // Rounds up to whole pages, as mincore fills one byte per page: 4097 bytes with 4096-byte pages
  // need 2.
  std::vector<unsigned char> pages((size + page - 1) / page);
  // mincore inspects the mapping without touching its pages, so measuring does not itself load the
  // file. If it fails, both counts stay zero.
  if (mincore(map, size, pages.data()) == 0) {
    residency.pages = pages.size();
    for (const unsigned char flags : pages) {
      // Only the lowest bit of each byte tells whether the page is resident; the others are
      // reserved.
      residency.resident += flags & 1U;
    }
  }
  munmap(map, size);
  return residency;
}
