#include "document_lines/lines_handler.h"

#include <algorithm>
#include <cstring>

#include "document_lines/record_queue.h"
#include "reading/byte_run.h"
#include "reading/member_text.h"

namespace {

// A long run decoded in parts, straight into the record queue's blocks.
void take_parted_run(LinesHandler& h) {
  PartedRound round;
  plan_parted_round(*h.decoders, *h.in, round);
  content_parts_room(*h.records, round.count, round.rooms.data(), round.outs.data());
  run_parted_round(*h.decoders, *h.in, round);
  content_parts_commit(*h.records, round.used, round.taken.data());
}

// Room for a member run's content array; a longer one is left to the reader.
constexpr std::size_t kByteBuffer = std::size_t{1} << 16;

}  // namespace

bool LinesHandler::first_child(std::size_t level) {
  if (subtrees.size() <= level) subtrees.resize(level + 1);
  subtrees[level] = subtrees_started++;
  queue_subtree_start(*records);
  return true;
}

bool LinesHandler::content_start(std::size_t /*level*/) {
  queue_content_start(*records);
  return true;
}

// Bytes are decoded straight into the record queue's block. A short array
// ends within the first kilobyte; a long one goes on in parts where the
// chunk holds enough of it.
bool LinesHandler::content_byte(std::uint8_t byte) {
  constexpr std::size_t kFirstBytes = 1024;
  std::size_t room = 0;
  std::uint8_t* out = content_room(*records, room);
  out[0] = byte;
  std::size_t first = std::min(room, kFirstBytes);
  std::size_t taken = 1 + take_byte_run(*in, out + 1, first - 1);
  if (taken == first) {
    if (in->last - in->current >= static_cast<std::ptrdiff_t>(kPartedRun)) {
      content_commit(*records, taken);
      take_parted_run(*this);
      return true;
    }
    for (;;) {
      taken += take_byte_run(*in, out + taken, room - taken);
      if (taken < room) break;
      content_commit(*records, taken);
      out = content_room(*records, room);
      taken = 0;
    }
  }
  content_commit(*records, taken);
  return true;
}

bool LinesHandler::content_end(std::size_t /*level*/) {
  queue_content_end(*records);
  return true;
}

// Its bytes taken at once, all of them or none (its text is left to the
// reader when it is long, or goes on past this chunk, or is anything but
// bytes).
const char* LinesHandler::content_in_one(std::size_t /*level*/, const char* first) {
  std::uint8_t byte = 0;
  const char* at = read_first_byte(first, in->last, byte);
  if (at == nullptr) return nullptr;
  bytes[0] = byte;
  char* const resume = in->current;
  in->current = const_cast<char*>(at);
  std::size_t taken = 1 + take_byte_run(*in, bytes.get() + 1, kByteBuffer - 1);
  at = skip_json_space(in->current, in->last);
  in->current = resume;
  // A full buffer may not be the whole array.
  if (taken == kByteBuffer || at >= in->last || *at != ']') return nullptr;
  queue_content_start(*records);
  queue_content_bytes(*records, bytes.get(), taken);
  queue_content_end(*records);
  return at + 1;
}

bool LinesHandler::end_node(std::size_t level, const OpenNode& node) {
  NodeValues values{node.numbers, node.content_array, node.has_children, 0};
  if (node.has_children) values.subtree = subtrees[level];
  queue_node(*records, values, node.name, node.type);
  // Stops the reader; the caller reports the spool's failure rather than an offset.
  return !queue_failed(*records);
}

LinesHandler make_lines_handler(DocumentStream& in, const LinesOptions& options,
                                const std::string& spool_directory) {
  LinesHandler handler;
  handler.in = &in;
  handler.options = options;
  handler.records = start_record_queue(options, spool_directory);
  handler.decoders = make_content_decoders(widest_decoder());
  handler.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kByteBuffer);
  return handler;
}
