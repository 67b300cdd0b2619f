// A reader of the kernel's files for the memory check that knows only the
// texts it is given, so that a test hands the check any /proc and cgroup
// tree it likes.
#ifndef STUDENT_RANK_TESTS_FAKE_FILES_H
#define STUDENT_RANK_TESTS_FAKE_FILES_H

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "memory/kernel_files.h"

using Files = std::map<std::string, std::string>;

// `files` by their whole paths, then `by_name_end` by the end of a path
// ("/memory.max" for that file of every cgroup); any other path cannot be
// read. The reads of each path are counted in `reads`, which the readers
// made from one object share.
struct FakeFiles {
  Files files;
  Files by_name_end = {};
  std::shared_ptr<std::map<std::string, int>> reads =
      std::make_shared<std::map<std::string, int>>();

  FileReader reader() const {
    return [files = files, by_name_end = by_name_end,
            reads = reads](const std::string& path) -> std::optional<std::string> {
      ++(*reads)[path];
      if (const auto found = files.find(path); found != files.end()) {
        return found->second;
      }
      for (const auto& [end, text] : by_name_end) {
        if (path.size() >= end.size() &&
            path.compare(path.size() - end.size(), end.size(), end) == 0) {
          return text;
        }
      }
      return std::nullopt;
    };
  }
};

#endif  // STUDENT_RANK_TESTS_FAKE_FILES_H
