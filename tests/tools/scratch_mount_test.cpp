// The file systems that tests mount: made with the tools of /usr/sbin in a
// bare environment too, and when one cannot be made, the reason names the
// command that failed and what it printed.
#include "scratch_mount.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "text.h"

namespace {

// Sets PATH for the scope, and puts the old one back.
class ScopedPath {
 public:
  explicit ScopedPath(const char* path) {
    if (const char* old = std::getenv("PATH")) {
      old_ = old;
    }
    setenv("PATH", path, 1);
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string image_path(const std::string& directory, const char* role) {
  return directory + "/" + role + "." + std::to_string(getpid()) + ".img";
}

// Cron gives a root job PATH=/usr/bin:/bin, which leaves out mkfs.ext4.
TEST(ScratchMount, MakesAnExt4ImageWithThePathOfCron) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a file system needs root";
  }
  const std::string build = std::filesystem::current_path().string();
  const ScopedPath bare("/usr/bin:/bin");
  const ScratchMount disk = ScratchMount::ext4(build, image_path(build, "bare"), 8 << 20);
  ASSERT_EQ(disk.reason(), "");
  EXPECT_TRUE(std::ofstream(disk.path() + "/file") << "written\n");
}

TEST(ScratchMount, AFailureNamesTheCommandAndWhatItPrinted) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a file system needs root";
  }
  const std::string build = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::string image;
    std::uint64_t size;
    std::string command, said;
  };
  const std::string tiny = image_path(build, "tiny");
  const Case cases[] = {
      {"an image too small for a file system", tiny, 4096,
       find_tool("mkfs.ext4") + " -q -F -E lazy_itable_init=1,lazy_journal_init=1 " + tiny +
           " ended with status 1: ",
       "Not enough space"},
      {"an image in no directory", build + "/no-such-directory/x.img", 8 << 20,
       "cannot make the image " + build + "/no-such-directory/x.img of 8388608 bytes: ",
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchMount disk = ScratchMount::ext4(build, c.image, c.size);
    EXPECT_PRED_FORMAT2(holds, disk.reason(), c.command);
    EXPECT_PRED_FORMAT2(holds, disk.reason(), c.said);
  }
}

}  // namespace
