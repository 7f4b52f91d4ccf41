/*
 * Turns a running count into one status line that is redrawn in place, with the current time
 * passed in. The ProgressLine struct carries all state between calls: a maker decides through `fd`
 * whether anything is shown, progress_phase resets the count and rate, and progress_advance stores
 * the count and draws once `next_draw` has come. A draw updates the smoothed rate first, because
 * progress_text then reads it for the speed and the time left. A failed write sets `fd` to -1,
 * which ends drawing for good.
 */
#include "progress/progress_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "json/text_sink.h"

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(250);
// A line longer than the terminal would wrap, and "\r" would then rewrite
// only its last row.
constexpr std::size_t kWidth = 79;
constexpr std::string_view kEraseLine = "\r\x1b[K";
// How long the smoothed rate remembers: long enough to even out bursts of
// input, short enough to follow a real change of pace.
constexpr double kRateSeconds = 10;

std::string amount(double value, ProgressUnit unit) {
  char text[32];
  if (unit == ProgressUnit::objects) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  std::size_t step = 0;
  // The limit is 999.95 rather than 1000 because one decimal is printed: 999950 bytes would read
  // "1000.0 kB", and so become "1.0 MB".
  while (value >= 999.95 && step + 1 < std::size(kUnits)) {
    value /= 1000;
    ++step;
  }
  std::snprintf(text, sizeof text, step == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[step]);
  return text;
}

// Rounds to whole seconds before choosing the units, so 59.6 gives "1 min 0 s" and not "60 s".
// From an hour on the seconds are dropped: 3725 gives "1 h 2 min".
std::string duration(double seconds) {
  auto whole = static_cast<std::uint64_t>(std::llround(seconds));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) {
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  }
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// An exponential moving average of the phase's average rate, taken at
// each draw.
void update_rate(ProgressLine& line, double elapsed, ProgressClock::time_point now) {
  if (elapsed <= 0 || line.done == 0) return;
  double average = static_cast<double>(line.done) / elapsed;
  // A rate of 0 marks a new phase, whose first average is taken whole.
  if (line.rate <= 0) {
    line.rate = average;
  } else {
    double since = std::chrono::duration<double>(now - line.rate_at).count();
    // The weight grows with the time since the last draw, so the smoothing doesn't depend on how
    // often draws happen: 250 ms moves the rate about 2.5% of the way to the average, 10 s about
    // 63%.
    line.rate += (1 - std::exp(-since / kRateSeconds)) * (average - line.rate);
  }
  line.rate_at = now;
}

bool is_pipe(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

void draw(ProgressLine& line, ProgressClock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - line.phase_start).count();
  update_rate(line, elapsed, now);
  std::string text = progress_text(line, elapsed);
  // Cut before the control codes are added, so that the erase to the end of the line, which clears
  // what a longer earlier text left, is never lost.
  if (text.size() > kWidth) text.resize(kWidth);
  // A terminal that cannot be written to gets no more lines.
  if (write_all(line.fd, "\r" + text + "\x1b[K") != 0) {
    line.fd = -1;
    return;
  }
  line.shown = true;
}

}  // namespace

ProgressLine make_progress_line(int fd, std::string program, ProgressClock::time_point now) {
  ProgressLine line;
  line.fd = ::isatty(fd) == 1 ? fd : -1;
  line.program = std::move(program);
  line.start = now;
  line.phase_start = now;
  line.next_draw = now + kQuiet;
  return line;
}

ProgressLine make_reader_progress_line(int fd, std::string program, int input_fd,
                                       ProgressClock::time_point now) {
  // Input from a pipe or socket turns the line off: isatty fails for -1.
  ProgressLine line = make_progress_line(is_pipe(input_fd) ? -1 : fd, std::move(program), now);
  progress_phase(line, "read", ProgressUnit::bytes, readable_size(input_fd), false, now);
  return line;
}

// Leaves `next_draw` alone, so a new phase neither restarts the quiet second nor forces a draw.
void progress_phase(ProgressLine& line, std::string verb, ProgressUnit unit, std::uint64_t total,
                    bool estimate, ProgressClock::time_point now) {
  line.rate = 0;
  line.verb = std::move(verb);
  line.unit = unit;
  line.total = total;
  line.estimate = estimate;
  line.done = 0;
  line.phase_start = now;
}

void progress_advance(ProgressLine& line, std::uint64_t done, ProgressClock::time_point now) {
  line.done = done;
  if (line.fd < 0 || now < line.next_draw) return;
  line.next_draw = now + kRedraw;
  draw(line, now);
}

void progress_erase(ProgressLine& line) {
  if (line.fd < 0 || !line.shown) return;
  line.shown = false;
  if (write_all(line.fd, kEraseLine) != 0) line.fd = -1;
}

std::string progress_text(const ProgressLine& line, double elapsed) {
  std::string text =
      line.program + ": " + line.verb + " " + amount(static_cast<double>(line.done), line.unit);
  if (line.total != 0) {
    text += line.estimate ? " of about " : " of ";
    text += amount(static_cast<double>(line.total), line.unit);
    // The count may pass an estimated total, so the share stops at 100%. The cast truncates: 999
    // of 1000 shows 99%.
    double share = std::min(1.0, static_cast<double>(line.done) / static_cast<double>(line.total));
    text += " (" + std::to_string(static_cast<int>(share * 100)) + "%)";
  }
  if (line.unit == ProgressUnit::objects) text += " objects";
  if (elapsed <= 0 || line.done == 0) return text;
  double rate = line.rate > 0 ? line.rate : static_cast<double>(line.done) / elapsed;
  text += ", " + amount(rate, line.unit) + "/s";
  // False for an unknown total and for one already passed, where the unsigned subtraction would
  // wrap.
  if (line.total > line.done) {
    text += ", " + duration(static_cast<double>(line.total - line.done) / rate) + " left";
  }
  return text;
}

std::uint64_t readable_size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}
