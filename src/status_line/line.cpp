#include "status_line/line.h"

#include <algorithm>
#include <cstring>

#include "decimal.h"

namespace {

// Stores "M:SS", or "H:MM:SS" from an hour on, for whole `seconds`.
char* write_duration(char* out, long long seconds) {
  // A negative time becomes 0, and the upper bound keeps the hours within the int that they are
  // cast to. For example, 3725 seconds make 62 minutes, written as 1:02:05.
  seconds = std::clamp(seconds, 0LL, 99999LL * 3600);
  const long long minutes = seconds / 60;
  if (minutes >= 60) {
    out = write_decimal(out, static_cast<int>(minutes / 60), 0, 1);
    *out++ = ':';
    out = write_decimal(out, static_cast<int>(minutes % 60), 0, 2);
  } else {
    out = write_decimal(out, static_cast<int>(minutes), 0, 1);
  }
  *out++ = ':';
  return write_decimal(out, static_cast<int>(seconds % 60), 0, 2);
}

char* append(char* out, const char* text, std::size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

enum class StageWords { kLong, kShort, kNone };
// How the time figures are told: both with their words; the time left alone
// with its word (one space before it where the room is tighter); or the
// time left bare. Until the time left is told, each of them tells the
// elapsed time with a word ("elapsed", or "in" where the room is tight),
// and the bare one tells nothing: a bare figure is always the time left.
enum class TimeWords { kElapsedAndLeft, kAboutLeft, kLeftOnly, kLeftTight, kLeftBare };

// One form of the line. The forms go from the longest to the shortest; a
// narrow terminal gets the first that fits.
struct Form {
  StageWords stage;
  TimeWords times;
};
constexpr Form kForms[] = {
    {StageWords::kLong, TimeWords::kAboutLeft},
    {StageWords::kShort, TimeWords::kElapsedAndLeft},
    {StageWords::kNone, TimeWords::kElapsedAndLeft},
    {StageWords::kNone, TimeWords::kLeftOnly},
    {StageWords::kNone, TimeWords::kLeftTight},
    {StageWords::kNone, TimeWords::kLeftBare},
};

char* write_stage(char* out, const LineFigures& figures, StageWords words) {
  const bool brief = words == StageWords::kShort;
  switch (figures.stage) {
    case ProgressStage::kIdle:
    case ProgressStage::kDrawing:
      return brief ? write_text(out, "drawing") : write_text(out, "drawing the grades");
    case ProgressStage::kBuildingRanks:
      return brief ? write_text(out, "preparing") : write_text(out, "preparing the rank table");
    case ProgressStage::kSorting:
    case ProgressStage::kLookingUp:
      out = brief ? write_text(out, "ranking ") : write_text(out, "ranking grade position ");
      // Positions count from 0 in the counters and from 1 on the screen.
      out = write_decimal(out, figures.position + 1, 0, 1);
      out = brief ? write_text(out, "/") : write_text(out, " of ");
      return write_decimal(out, figures.grades, 0, 1);
    case ProgressStage::kPrinting:
      if (brief) {
        return write_text(out, "printing");
      }
      return figures.printing_ranks ? write_text(out, "printing the ranks")
                                    : write_text(out, "printing the grades");
  }
  return out;
}

// The form's text, without control characters; its end, or null when the
// form has nothing to tell with these figures.
char* write_form(char* out, const LineFigures& figures, const Form& form) {
  if (form.stage != StageWords::kNone) {
    out = write_stage(out, figures, form.stage);
    out = write_text(out, "  ");
  }
  out = write_decimal(out, std::clamp(figures.percent, 0, 100), 0, 1);
  const bool left = figures.left >= 0;
  switch (form.times) {
    case TimeWords::kAboutLeft:
    case TimeWords::kElapsedAndLeft:
      out = write_text(out, "%  ");
      out = write_duration(out, figures.elapsed);
      out = write_text(out, " elapsed");
      if (left) {
        out = form.times == TimeWords::kAboutLeft ? write_text(out, ", about ")
                                                  : write_text(out, ", ");
        out = write_duration(out, figures.left);
        out = write_text(out, " left");
      }
      return out;
    case TimeWords::kLeftOnly:
      // Where the room is short, the time left is the figure that a person
      // waiting wants; the elapsed time stands in for it until it is told.
      out = write_text(out, "%  ");
      out = write_duration(out, left ? figures.left : figures.elapsed);
      return left ? write_text(out, " left") : write_text(out, " elapsed");
    case TimeWords::kLeftTight:
      if (left) {
        out = write_text(out, "% ");
        out = write_duration(out, figures.left);
        return write_text(out, " left");
      }
      out = write_text(out, "% in ");
      return write_duration(out, figures.elapsed);
    case TimeWords::kLeftBare:
      if (!left) {
        return nullptr;
      }
      out = write_text(out, "%  ");
      return write_duration(out, figures.left);
  }
  return out;
}

}  // namespace

char* write_line(char* out, const LineFigures& figures, int room, bool dumb) {
  room = std::clamp(room, 0, kWidestLine);
  for (const Form& form : kForms) {
    char text[kLineBytes];
    const char* const end = write_form(text, figures, form);
    if (end == nullptr) {
      continue;
    }
    const auto length = static_cast<std::size_t>(end - text);
    if (length <= static_cast<std::size_t>(room)) {
      if (dumb) {
        *out++ = '\r';
        out = append(out, text, length);
        std::fill(out, out + (room - length), ' ');
        return out + (room - length);
      }
      // From the line's start to the end of the screen: whatever rows the
      // last line became on a terminal that reflowed it when narrowed, the
      // cursor was left at its start, and the rows are all below it.
      out = write_text(out, "\r\033[J");
      out = append(out, text, length);
      *out++ = '\r';
      return out;
    }
  }
  return out;
}

char* write_erase(char* out, int room, bool dumb) {
  room = std::clamp(room, 0, kWidestLine);
  *out++ = '\r';
  if (!dumb) {
    return write_text(out, "\033[J");
  }
  std::fill(out, out + room, ' ');
  out += room;
  *out++ = '\r';
  return out;
}
