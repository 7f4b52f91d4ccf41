// Rendering a large file's content in runs, by every thread as tasks of the
// pool, while the writer writes them out in order.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "document/node_members.h"
#include "document/read_ahead.h"
#include "document/read_ahead_state.h"
#include "json/json_writer.h"

void render_run_task(void* context, std::size_t index, void* /*worker*/) {
  ByteRuns& runs = *static_cast<ByteRuns*>(context);
  ByteRun& run = runs.window[index % runs.window_size];
  std::size_t from = index * runs.length;
  auto bytes = runs.bytes.subspan(from, std::min(runs.length, runs.bytes.size() - from));
  run.size = static_cast<std::size_t>(put_byte_run(run.text.get(), bytes, runs.separator) -
                                      run.text.get());
  run.state.store(ItemState::done, std::memory_order_release);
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
    runs.window_bytes = runs.window_size * kRunText;
    pool_hold_beside(ahead.pool, runs.window_bytes);
  }
  runs.bytes = bytes;
  runs.separator = separator;
  runs.length = length;
  runs.count = (bytes.size() + length - 1) / length;
  runs.written = 0;
  std::size_t opened = std::min(runs.window_size, runs.count);
  for (std::size_t at = 0; at < opened; ++at) {
    runs.window[at].state.store(ItemState::queued, std::memory_order_relaxed);
  }
  runs.open = opened;
  begin_tasks(ahead.pool.core, render_run_task, &runs, runs.count, opened);
  return runs.count;
}

std::string_view next_run(ReadAhead& ahead) {
  ByteRuns& runs = ahead.runs;
  std::size_t index = runs.written;
  if (index > 0 && index - 1 + runs.window_size < runs.count) {
    // The run written last is done with: its buffer takes a later one.
    runs.window[(index - 1) % runs.window_size].state.store(ItemState::queued,
                                                            std::memory_order_relaxed);
    // Freed buffers are handed out together once half the window is free,
    // so that a worker woken for them has more than one run to render.
    std::size_t open = std::min(index + runs.window_size, runs.count);
    if (open - runs.open >= std::max<std::size_t>(runs.window_size / 2, 1) || open == runs.count) {
      runs.open = open;
      open_tasks(ahead.pool.core, open);
    }
  }
  ByteRun& run = runs.window[index % runs.window_size];
  // Rather than wait, render the runs no worker has taken yet.
  while (run.state.load(std::memory_order_acquire) != ItemState::done) {
    if (!run_task_here(ahead.pool.core)) break;
  }
  for (ItemState state = run.state.load(std::memory_order_acquire); state != ItemState::done;
       state = run.state.load(std::memory_order_acquire)) {
    run.state.wait(state, std::memory_order_acquire);
  }
  ++runs.written;
  return {run.text.get(), run.size};
}

void end_runs(ReadAhead& ahead) {
  end_tasks(ahead.pool.core);
  ahead.runs.count = 0;
  ahead.runs.open = 0;
}
