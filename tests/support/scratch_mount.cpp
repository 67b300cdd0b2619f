/*
 * Mounts a tmpfs, a loop-mounted ext4 image or an overlay on a fresh directory, and counts how
 * much of a file the page cache holds. A factory notes in the object what it creates as it goes,
 * and on failure returns it unmounted with a reason; the destructor then undoes what was noted,
 * the mount before the things it rests on. Callers therefore have to look at reason() before they
 * use path().
 */
#include "scratch_mount.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace {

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
  if (mount("none", mount_point.path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    mount_point.reason_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
    return mount_point;
  }
  mount_point.mounted_ = true;
  return mount_point;
}

ScratchMount ScratchMount::ext4(const std::string& parent, const std::string& image,
                                std::uint64_t size, bool settled) {
  ScratchMount mount_point;
  mount_point.path_ = make_directory(parent, "ext4");
  if (mount_point.path_.empty()) {
    mount_point.reason_ = "cannot make a directory below " + parent;
    return mount_point;
  }
  // Noted before the commands run, so that an image left half made by a failure is removed as
  // well. The earlier return leaves a file at that path alone.
  mount_point.image_ = image;
  // Lazy initialisation writes the inode tables and the journal only as
  // they are used, so that a sparse image stays thin; the kernel then zeroes
  // the inode tables in the background, and the journal takes blocks at
  // every commit, both at times of their own. A settled image has neither.
  const std::string options = settled ? "-O ^has_journal -N 64 -E lazy_itable_init=0"
                                      : "-E lazy_itable_init=1,lazy_journal_init=1";
  const std::string commands =
      "truncate -s " + std::to_string(size) + " '" + image + "' && mkfs.ext4 -q -F " + options +
      " '" + image + "' && mount -t ext4 -o loop '" + image + "' '" + mount_point.path_ + "'";
  if (std::system(("{ " + commands + "; } >/dev/null 2>&1").c_str()) != 0) {
    mount_point.reason_ = "cannot make and loop-mount an ext4 image (" + commands + ")";
    return mount_point;
  }
  mount_point.mounted_ = true;
  return mount_point;
}

ScratchMount ScratchMount::overlay(const std::string& parent) {
  ScratchMount mount_point;
  // An overlay needs its upper and work directories on one file system, which a common parent
  // directory gives. If just one of these two directories can be made, the destructor still
  // removes it.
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

// Moving a bool merely copies it, so mounted_ is exchanged for false: otherwise the source's
// destructor would unmount the file system that the new object holds.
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
    // At most 100 waits of 20 ms, so about two seconds before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!path_.empty()) {
    rmdir(path_.c_str());
  }
  // The image and the layers back the mount, so they go after it.
  if (!image_.empty()) {
    unlink(image_.c_str());
  }
  if (!layers_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(layers_, ignored);
  }
}

// Maps the file without touching its pages, since reading them would bring them into the cache and
// spoil the count. A file that cannot be opened or is empty, which mmap refuses, gives 0 of 0.
Residency page_cache_residency(const std::string& path) {
  Residency residency;
  const int file = open(path.c_str(), O_RDONLY);
  struct stat status {};
  if (file < 0 || fstat(file, &status) != 0 || status.st_size == 0) {
    if (file >= 0) {
      close(file);
    }
    return residency;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
  close(file);
  if (map == MAP_FAILED) {
    return residency;
  }
  // Rounded up for a partial last page: 10000 bytes in pages of 4096 make 14095 / 4096 = 3.
  std::vector<unsigned char> pages((size + page - 1) / page);
  if (mincore(map, size, pages.data()) == 0) {
    residency.pages = pages.size();
    for (const unsigned char flags : pages) {
      // Bit 0 alone says whether the page is resident; mincore leaves the others undefined.
      residency.resident += flags & 1U;
    }
  }
  munmap(map, size);
  return residency;
}
