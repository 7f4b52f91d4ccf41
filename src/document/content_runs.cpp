// Rendering a large file's content in runs, by every thread, while the
// writer writes them out in order.
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "document/node_members.h"
#include "document/read_ahead.h"
#include "document/read_ahead_pool.h"
#include "json/json_writer.h"

void render_run(ByteRuns& runs, std::size_t index) {
  ByteRun& run = runs.window[index % runs.window_size];
  std::size_t from = index * runs.length;
  auto bytes = runs.bytes.subspan(from, std::min(runs.length, runs.bytes.size() - from));
  run.size = static_cast<std::size_t>(put_byte_run(run.text.get(), bytes, runs.separator) -
                                      run.text.get());
  run.state.store(SlotState::done, std::memory_order_release);
  run.state.notify_one();
}

std::size_t begin_runs(ReadAhead& ahead, std::span<const std::uint8_t> bytes,
                       std::string_view separator) {
  ByteRuns& runs = ahead.runs;
  if (runs.window_size == 0) return 0;
  std::size_t fixed = byte_run_text_bound(0, separator.size());
  std::size_t length = kRunText > fixed ? (kRunText - fixed) / (separator.size() + 3) : 0;
  if (length < 4096 || bytes.size() < 2 * length) return 0;
  if (!runs.window) {
    try {
      runs.window = std::make_unique<ByteRun[]>(runs.window_size);
      for (std::size_t at = 0; at < runs.window_size; ++at) {
        runs.window[at].text = std::make_unique_for_overwrite<char[]>(kRunText);
      }
    } catch (const std::bad_alloc&) {
      runs.window.reset();
      runs.window_size = 0;
      return 0;
    }
  }
  std::size_t opened = 0;
  std::size_t idle = 0;
  {
    std::lock_guard lock(ahead.mutex);
    if (ahead.run_bytes == 0) {
      ahead.run_bytes = runs.window_size * kRunText;
      ahead.peak = std::max(ahead.peak, ahead.held + ahead.run_bytes);
    }
    runs.bytes = bytes;
    runs.separator = separator;
    runs.length = length;
    runs.count = (bytes.size() + length - 1) / length;
    runs.next = 0;
    runs.written = 0;
    opened = std::min(runs.window_size, runs.count);
    for (std::size_t at = 0; at < opened; ++at) {
      runs.window[at].state.store(SlotState::queued, std::memory_order_relaxed);
    }
    runs.open = opened;
    idle = ahead.idle;
  }
  for (std::size_t woken = 0; woken < std::min(idle, opened); ++woken) ahead.work.notify_one();
  return runs.count;
}

std::string_view next_run(ReadAhead& ahead) {
  ByteRuns& runs = ahead.runs;
  std::size_t index = runs.written;
  if (index > 0 && index - 1 + runs.window_size < runs.count) {
    // The run written last is done with: its buffer takes the next one.
    bool wake = false;
    {
      std::lock_guard lock(ahead.mutex);
      runs.window[(index - 1) % runs.window_size].state.store(SlotState::queued,
                                                              std::memory_order_relaxed);
      runs.open = index + runs.window_size;
      wake = ahead.idle > 0;
    }
    if (wake) ahead.work.notify_one();
  }
  ByteRun& run = runs.window[index % runs.window_size];
  // Rather than wait, render the runs no worker has taken yet.
  while (run.state.load(std::memory_order_acquire) != SlotState::done) {
    std::size_t take = 0;
    {
      std::lock_guard lock(ahead.mutex);
      if (runs.next == runs.open) break;
      take = runs.next++;
    }
    render_run(runs, take);
  }
  for (SlotState state = run.state.load(std::memory_order_acquire); state != SlotState::done;
       state = run.state.load(std::memory_order_acquire)) {
    run.state.wait(state, std::memory_order_acquire);
  }
  ++runs.written;
  return {run.text.get(), run.size};
}

void end_runs(ReadAhead& ahead) {
  std::lock_guard lock(ahead.mutex);
  ahead.runs.count = 0;
  ahead.runs.next = 0;
  ahead.runs.open = 0;
}
