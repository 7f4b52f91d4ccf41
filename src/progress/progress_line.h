#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The progress layer: this file alone, shown by every program on a terminal.

// How far a long run has got, on one line of a terminal that is rewritten in
// place: after the run's first second, at most a few times a second, and
// erased before any message and at the end. Only a terminal ever gets it:
// for a descriptor that is not one, every function here does nothing, so
// what a pipe or a file receives is unchanged byte for byte.
//
// A run goes through phases, each counting bytes or objects towards a total
// that may be unknown (0) or an estimate: fsjson-restore reads bytes of a
// document; fsjson scans objects, then writes bytes against the size the
// scan predicts.

using ProgressClock = std::chrono::steady_clock;

enum class ProgressUnit : std::uint8_t { bytes, objects };

struct ProgressLine {
  int fd = -1;          // the terminal, or -1: nothing is shown
  std::string program;  // the line starts with "PROGRAM: "
  std::string verb = "read";
  ProgressUnit unit = ProgressUnit::bytes;
  std::uint64_t total = 0;  // 0: not known
  bool estimate = false;    // the total is predicted, not known
  std::uint64_t done = 0;
  ProgressClock::time_point start;        // of the run
  ProgressClock::time_point phase_start;  // the rate counts from here
  ProgressClock::time_point next_draw;
  bool shown = false;  // a line is on the terminal now
};

// A line on `fd` if it is a terminal, starting a phase of reading bytes.
ProgressLine make_progress_line(int fd, std::string program,
                                ProgressClock::time_point now = ProgressClock::now());

void progress_phase(ProgressLine& line, std::string verb, ProgressUnit unit, std::uint64_t total,
                    bool estimate, ProgressClock::time_point now = ProgressClock::now());

// `done` so far in this phase; draws the line when it is due.
void progress_advance(ProgressLine& line, std::uint64_t done,
                      ProgressClock::time_point now = ProgressClock::now());

// Takes the line off the terminal, before a message or at the end; it comes
// back at the next advance that is due.
void progress_erase(ProgressLine& line);

// The size of what `fd` reads when it is a regular file, else 0 (not known).
std::uint64_t readable_size(int fd);

// The line's text after `elapsed` seconds of the phase, as in
// "fsjson-restore: read 1.2 GB of 3.4 GB (35%), 512 MB/s, 4 s left".
std::string progress_text(const ProgressLine& line, double elapsed);
