// What standard output is, asked of descriptors of every kind: the one
// record that the memory check, the stream and the status line all read.
#include "output/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch_mount.h"

namespace {

// A descriptor closed when the object goes.
class Descriptor {
 public:
  // Takes ownership of the number, so each descriptor has just one object to close it.
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  // With a copy, both destructors would close the same number, and the second close could hit a
  // descriptor opened in between.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    // A failed open gives -1, which is held but not closed.
    if (descriptor_ >= 0) {
      close(descriptor_);
    }
  }
  int get() const {
    return descriptor_;
  }

 private:
  int descriptor_;
};

// Files and mounts go under the directory that the test is started from.
std::string build_directory() {
  return std::filesystem::current_path().string();
}

TEST(FindOutputFile, TellsEachKindOfDescriptor) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  // Each end is wrapped at once, so a later ASSERT that returns early still closes it.
  const Descriptor pipe_reader(pipe_ends[0]);
  const Descriptor pipe_writer(pipe_ends[1]);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const Descriptor socket_one(sockets[0]);
  const Descriptor socket_other(sockets[1]);
  // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal. The
  // other side can be opened by its ptsname only after grantpt and unlockpt have succeeded on this
  // one.
  const Descriptor terminal_master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(terminal_master.get(), 0);
  ASSERT_EQ(grantpt(terminal_master.get()), 0);
  ASSERT_EQ(unlockpt(terminal_master.get()), 0);
  const Descriptor terminal(open(ptsname(terminal_master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const Descriptor null(open("/dev/null", O_WRONLY | O_CLOEXEC));

  struct Case {
    const char* name;
    int descriptor;
    OutputKind kind;
  };
  // Not const: the mounts below append their cases, and the first entry's -1 is replaced just
  // before the checks.
  std::vector<Case> cases = {
      {"a closed descriptor", -1, OutputKind::kClosed},
      {"a pipe", pipe_writer.get(), OutputKind::kPipe},
      {"a socket", socket_one.get(), OutputKind::kPipe},
      {"a terminal", terminal.get(), OutputKind::kTerminal},
      {"/dev/null", null.get(), OutputKind::kOther},
  };
  // Files on file systems of the test's own, where it may mount them.
  const ScratchMount memory = ScratchMount::tmpfs(build_directory(), 1 << 20);
  // The process id in the image's name keeps test processes running at the same time from sharing
  // one image.
  const ScratchMount disk = ScratchMount::ext4(
      build_directory(), build_directory() + "/output_file_test.img." + std::to_string(getpid()),
      16 << 20);
  // Built on the path of `memory`, which is declared earlier and so is destroyed after the
  // overlay.
  const ScratchMount overlay = ScratchMount::overlay(memory.path());
  std::vector<int> files;
  for (const auto& [mount, kind] :
       {std::pair{&memory, OutputKind::kPinned}, std::pair{&disk, OutputKind::kDroppable},
        std::pair{&overlay, OutputKind::kOverlay}}) {
    // A mount with a reason adds no case, so the test can pass with fewer kinds checked.
    if (!mount->reason().empty()) {
      std::cout << "not tested: " << mount->reason() << "\n";
      continue;
    }
    files.push_back(open((mount->path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(files.back(), 0);
    cases.push_back({mount->path().c_str(), files.back(), kind});
  }
  // Closed last, so that no descriptor opened since takes its number.
  cases.front().descriptor = dup(null.get());
  ASSERT_EQ(close(cases.front().descriptor), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_output_file(c.descriptor).kind, c.kind);
  }
  // Closed here, before the mounts above go out of scope.
  for (const int file : files) {
    close(file);
  }
}

// A shell's >> leaves the descriptor's offset at 0 and writes at the end.
TEST(FindOutputFile, GivesTheOffsetWhereTheRunWillWrite) {
  const std::string path = build_directory() + "/output_file_test." + std::to_string(getpid());
  {
    // Ten bytes put the end of the file at 10, apart from the offsets 0, 3 and 4 sought below.
    const Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(write(file.get(), "0123456789", 10), 10);
  }
  struct Case {
    const char* name;
    int flags;
    off_t seek_to;
    off_t want;
  };
  const std::vector<Case> cases = {
      {"appending, at offset 0", O_WRONLY | O_APPEND, 0, 10},
      {"appending, the offset moved", O_RDWR | O_APPEND, 4, 10},
      {"writing from offset 3", O_WRONLY, 3, 3},
      {"writing from the start", O_RDWR, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case, so that it has its own offset and flags. Nothing is written in
    // the loop, so the end stays at 10: after a seek to 4 with O_APPEND 10 is wanted, after a seek
    // to 3 without it, 3.
    const Descriptor file(open(path.c_str(), c.flags | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(lseek(file.get(), c.seek_to, SEEK_SET), c.seek_to);
    const OutputFile found = find_output_file(file.get());
    EXPECT_EQ(found.write_offset, c.want);
    EXPECT_EQ(found.appends, (c.flags & O_APPEND) != 0);
  }
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  const Descriptor reader(pipe_ends[0]);
  const Descriptor writer(pipe_ends[1]);
  // A pipe has no file offset, and -1 stands for that.
  EXPECT_EQ(find_output_file(writer.get()).write_offset, -1);
  std::filesystem::remove(path);
}

}  // namespace
