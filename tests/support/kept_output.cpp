#include "kept_output.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Enough of each end of a stream for a message, a status line or the tables'
// first and last rows, without flooding a log with a run's tables.
constexpr std::size_t kKeptEnd = 4096;

struct KeptRun {
  std::string command;
  int status = -1;
  bool timed_out = false;
  double seconds = 0;
  std::string out;
  std::string err;
  bool on_terminal = false;
  std::string terminal;
  bool printed = false;
};

// The stream's bytes, or its first and last kKeptEnd bytes around a note of
// what was left out.
std::string cut(const std::string& text) {
  if (text.size() <= 2 * kKeptEnd) {
    return text;
  }
  return text.substr(0, kKeptEnd) + "\n[... " + std::to_string(text.size() - 2 * kKeptEnd) +
         " bytes left out ...]\n" + text.substr(text.size() - kKeptEnd);
}

// Control bytes other than newline and tab as \xHH, so that a terminal's
// escapes and carriage returns read as what the run wrote.
std::string visible(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) {
      std::array<char, 5> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      shown += escaped.data();
    } else {
      shown += c;
    }
  }
  return shown;
}

void print_stream(const char* name, const std::string& text) {
  std::printf("--- its %s, %zu bytes%s\n", name, text.size(),
              text.empty() ? "" : " (control bytes as \\xHH):");
  if (!text.empty()) {
    const std::string shown = visible(cut(text));
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    if (shown.back() != '\n') {
      std::printf("\n[no newline at the end]\n");
    }
  }
}

class KeptOutput : public testing::EmptyTestEventListener {
 public:
  void keep(KeptRun run) {
    latest_ = std::move(run);
    have_run_ = true;
  }

 private:
  void OnTestStart(const testing::TestInfo& /*test*/) override {
    have_run_ = false;
  }

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || !have_run_ || latest_.printed) {
      return;
    }
    latest_.printed = true;
    std::printf("--- the run judged: %s\n--- it ended with status %d%s after %.2f s\n",
                latest_.command.c_str(), latest_.status,
                latest_.timed_out ? ", killed at its time limit" : "", latest_.seconds);
    print_stream("standard output", latest_.out);
    print_stream("standard error", latest_.err);
    if (latest_.on_terminal) {
      print_stream("terminal", latest_.terminal);
    }
    std::fflush(stdout);
  }

  KeptRun latest_;
  bool have_run_ = false;
};

// GoogleTest owns the listeners once appended; this one is appended before
// main, so that every program linked with the test support has it.
KeptOutput* const listener = [] {
  auto* kept = new KeptOutput;
  testing::UnitTest::GetInstance()->listeners().Append(kept);
  return kept;
}();

std::string quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n'\"\\$`;&|<>()*?") == std::string::npos) {
    return word;
  }
  std::string text = "'";
  for (char c : word) {
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

}  // namespace

void keep_output(const Invocation& invocation, const Outcome& outcome,
                 const std::string* terminal) {
  KeptRun run;
  std::vector<std::string> words = invocation.environment;
  words.insert(words.end(), invocation.launcher.begin(), invocation.launcher.end());
  words.push_back(invocation.binary);
  words.insert(words.end(), invocation.args.begin(), invocation.args.end());
  for (const std::string& word : words) {
    run.command.append(run.command.empty() ? "" : " ").append(quoted(word));
  }
  run.status = outcome.status;
  run.timed_out = outcome.timed_out;
  run.seconds = outcome.seconds;
  run.out = outcome.out;
  run.err = outcome.err;
  if (terminal != nullptr) {
    run.on_terminal = true;
    run.terminal = *terminal;
  }
  listener->keep(std::move(run));
}
