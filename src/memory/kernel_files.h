// The kernel's files as the memory check reads them: through one reader, a
// function from a path to its text, so that tests can hand it texts instead
// of the system's; the system's own files each opened once per run; and the
// mount table a line at a time, in memory that does not grow with it.
#ifndef STUDENT_RANK_MEMORY_KERNEL_FILES_H
#define STUDENT_RANK_MEMORY_KERNEL_FILES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "Nothing known from this source": no bound at all.
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// What reading a file gave: its text, or nothing, and then whether the file
// is there all the same (a permission, an error of the file system) rather
// than missing.
struct FileText {
  std::optional<std::string> text;
  bool unreadable = false;

  FileText(std::optional<std::string> content = std::nullopt)  // NOLINT: a text converts
      : text(std::move(content)) {}
  static FileText there_but_unreadable() {
    FileText file;
    file.unreadable = true;
    return file;
  }
};

// The text of the file at a path, as FileText tells it.
using FileReader = std::function<FileText(const std::string& path)>;

// The whole text of the file at `path`, however long, by system calls (the
// first file stream of a process costs more than all the files that the
// check reads); nothing when it cannot be opened or read to its end. Throws
// std::bad_alloc when the text does not fit in memory.
std::optional<std::string> read_file(const std::string& path);

// The files of the system, each opened at most once for as long as the
// object lives: a path read a second time gives nothing. The descriptors
// stay open, so that a lock can be taken on a file that was read (take).
class SystemFiles {
 public:
  SystemFiles() = default;
  SystemFiles(const SystemFiles&) = delete;
  SystemFiles& operator=(const SystemFiles&) = delete;
  ~SystemFiles();

  // The text of `path`: read_file's, with unreadable set when the file is
  // there but cannot be read (any error but ENOENT or ENOTDIR).
  FileText read(const std::string& path);
  // This object as a FileReader; the object must outlive it.
  FileReader reader() {
    return [this](const std::string& path) { return read(path); };
  }
  // The open descriptor of the file read at `path`, handed over to the
  // caller, who closes it; -1 when that path was not opened.
  int take(const std::string& path);

 private:
  std::vector<std::pair<std::string, int>> opened_;
};

// The lines of a file, read a line at a time through a buffer of its own:
// its memory does not grow with the file. A line longer than the buffer is
// skipped whole.
class LineReader {
 public:
  // The longest line given: the longest that a mount table shows for a
  // mount that the check reads, two paths of PATH_MAX each escaped to four
  // bytes a byte, with room for the rest.
  static constexpr std::size_t kLongest = 2 * 4 * 4096 + 1024;

  explicit LineReader(const char* path);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // Whether the file could be opened.
  bool opened() const {
    return file_ >= 0;
  }
  // The next line, without its newline (a last line without one counts);
  // false at the end or on an error of reading.
  bool next(std::string_view* line);
  // Whether the whole file was read without an error.
  bool read_whole() const {
    return ended_ && !failed_;
  }

 private:
  bool fill();

  int file_ = -1;
  bool ended_ = false;
  bool failed_ = false;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  char buffer_[kLongest];
};

#endif  // STUDENT_RANK_MEMORY_KERNEL_FILES_H
