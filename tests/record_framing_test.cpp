/*
 * Frames lists of events into record blocks, reads the blocks back, and compares the two sides as
 * text. frame() writes one step into the last block of a Filling, opens a new block when the step
 * is refused, and appends what should come back to the expected Seen. The test then walks the
 * blocks in filling order with a cursor and renders each event through see(). Both sides build
 * their text with see_bytes and see_node, so only content, order and run boundaries matter, not
 * where a block ended.
 */
#include "document_lines/record_framing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reading/document_reader.h"

namespace {

// One step of the filling side: an event, its content bytes copied in,
// decoded in place, or decoded apart in runs (room, taken), or a node with
// a name and type of these lengths; `times` in a row.
enum class How : std::uint8_t { event, copy, in_place, parts, node };

// frame() reads only the fields its `how` needs: kind for event, bytes for copy and in_place, runs
// for parts, and name, type and times for node.
struct Step {
  How how = How::event;
  RecordEventKind kind = RecordEventKind::subtree_start;
  std::size_t bytes = 0;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t name = 0;
  std::size_t type = 0;
  int times = 1;
};

struct FramingCase {
  const char* what;
  std::vector<Step> steps;
  std::size_t least_blocks;  // the events cannot fit in fewer
};

Step event(RecordEventKind kind) { return {How::event, kind, 0, {}, 0, 0, 1}; }
Step copy(std::size_t bytes) {
  return {How::copy, RecordEventKind::content_bytes, bytes, {}, 0, 0, 1};
}
Step in_place(std::size_t bytes) {
  return {How::in_place, RecordEventKind::content_bytes, bytes, {}, 0, 0, 1};
}
Step parts(std::vector<std::pair<std::size_t, std::size_t>> runs) {
  return {How::parts, RecordEventKind::content_bytes, 0, std::move(runs), 0, 0, 1};
}
Step node(std::size_t name, std::size_t type, int times = 1) {
  return {How::node, RecordEventKind::node, 0, {}, name, type, times};
}

// Bytes that differ from one place to the next, so that a byte out of place shows.
std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + (i >> 8)); }

// What the writer should see: one letter an event, the bytes of a content
// array as one run however they were framed, and a node's numbers, name
// and type.
struct Seen {
  std::string text;
  // Only the expected side advances this. It runs on across the steps of a case, so a later step
  // continues the byte pattern instead of restarting it.
  std::size_t content = 0;  // bytes of content so far, for byte_at
};

// A text ending in ')' means the last thing seen was content, so its bracket is reopened and the
// run grows: "ab" then "c" gives B(ab), then B(abc). Content may itself contain ')' because the
// closing one is always added last. Appending by length keeps zero bytes, and byte_at(0) is one.
void see_bytes(Seen& seen, const std::uint8_t* bytes, std::size_t n) {
  if (seen.text.empty() || seen.text.back() != ')') seen.text += "B(";
  if (seen.text.back() == ')') seen.text.pop_back();
  seen.text.append(reinterpret_cast<const char*>(bytes), n);
  seen.text += ')';
}

// The first node with a name of 3 and a type of 4 reads N1f0[bbb|tttt], the third N3d1[ddd|tttt].
// A value has to be rendered here to be compared at all.
void see_node(Seen& seen, const NodeValues& node, std::string_view name, std::string_view type) {
  seen.text += 'N';
  seen.text += std::to_string(node.numbers.inode);
  seen.text += node.has_children ? 'd' : 'f';
  seen.text += std::to_string(node.subtree);
  seen.text += '[';
  seen.text += name;
  seen.text += '|';
  seen.text += type;
  seen.text += ']';
}

void see(Seen& seen, const RecordEvent& event) {
  switch (event.kind) {
    case RecordEventKind::subtree_start:
      seen.text += 'D';
      break;
    case RecordEventKind::content_start:
      seen.text += 'A';
      break;
    case RecordEventKind::content_end:
      seen.text += 'Z';
      break;
    case RecordEventKind::content_bytes:
      see_bytes(seen, event.bytes, event.n);
      break;
    case RecordEventKind::node:
      see_node(seen, event.node, event.name, event.type);
      break;
  }
}

// Blocks stay in filling order and only the last is written to. block() needs at least one to
// exist, so next() must be called before the first step.
struct Filling {
  std::vector<std::unique_ptr<RecordBlock>> blocks;
  RecordBlock& block() { return *blocks.back(); }
  RecordBlock& next() { return *blocks.emplace_back(make_record_block()); }
};

// Frames the steps as the record queue does, a block handed over (here
// kept) when the next event does not fit, and says what the writer should
// see of them.
void frame(Filling& filling, const Step& step, Seen& expected, std::uint64_t& nodes) {
  std::vector<std::uint8_t> bytes;
  // Notes the bytes as expected before they are framed. A length of zero notes nothing, so a
  // reader that returned an empty run in an empty array would show as B() and fail the comparison.
  auto make_bytes = [&](std::size_t n) {
    bytes.resize(n);
    for (std::uint8_t& byte : bytes) byte = byte_at(expected.content++);
    if (n != 0) see_bytes(expected, bytes.data(), n);
  };
  switch (step.how) {
    case How::event:
      if (!frame_event(filling.block(), step.kind)) {
        // A fresh block must accept what the full one refused. A failed ASSERT returns from
        // frame() only; the test goes on with the next step.
        ASSERT_TRUE(frame_event(filling.next(), step.kind));
      }
      expected.text += step.kind == RecordEventKind::subtree_start   ? 'D'
                       : step.kind == RecordEventKind::content_start ? 'A'
                                                                     : 'Z';
      return;
    case How::copy: {
      make_bytes(step.bytes);
      std::size_t done = 0;
      while (done < bytes.size()) {
        // May take fewer bytes than offered, so the loop resumes at `done`. Zero means the block
        // is full, and the same bytes are then offered to a new one.
        std::size_t taken =
            frame_content_bytes(filling.block(), bytes.data() + done, bytes.size() - done);
        if (taken == 0) filling.next();
        done += taken;
      }
      return;
    }
    case How::in_place: {
      make_bytes(step.bytes);
      std::size_t room = 0;
      std::uint8_t* out = frame_content_room(filling.block(), room);
      if (out == nullptr) out = frame_content_room(filling.next(), room);
      ASSERT_NE(out, nullptr);
      ASSERT_GE(room, kContentRoom);
      ASSERT_LE(bytes.size(), room);
      std::copy(bytes.begin(), bytes.end(), out);
      // block() is the block that gave the room, even after a refusal, since next() has made the
      // new one last.
      frame_content_commit(filling.block(), bytes.size());
      return;
    }
    case How::parts: {
      std::vector<std::size_t> rooms;
      std::vector<std::size_t> taken;
      for (auto [room, take] : step.runs) {
        rooms.push_back(room);
        taken.push_back(take);
      }
      std::vector<std::uint8_t*> outs(rooms.size());
      // The rooms are granted together or not at all, so after a refusal the whole request is
      // repeated and every pointer in outs comes from the new block.
      if (!frame_parts_room(filling.block(), rooms.size(), rooms.data(), outs.data())) {
        ASSERT_TRUE(frame_parts_room(filling.next(), rooms.size(), rooms.data(), outs.data()));
      }
      for (std::size_t i = 0; i < rooms.size(); ++i) {
        // Bytes past `taken` in a run's room are written but not framed.
        make_bytes(taken[i]);
        std::copy(bytes.begin(), bytes.end(), outs[i]);
        // If the commit framed a room's unused end, this filler would turn up in the seen text: a
        // run of {5000, 17} has 4983 such bytes.
        std::fill(outs[i] + taken[i], outs[i] + rooms[i], std::uint8_t{0xee});
      }
      frame_parts_commit(filling.block(), rooms.size(), taken.data());
      return;
    }
    case How::node:
      for (int i = 0; i < step.times; ++i) {
        NodeValues values;
        // Counted across the whole case, so each node has its own inode and a lost or swapped node
        // shows.
        values.numbers.inode = ++nodes;
        values.has_children = nodes % 3 == 0;
        values.subtree = nodes / 3;
        std::string name(step.name, static_cast<char>('a' + nodes % 26));
        std::string type(step.type, 't');
        if (!frame_node(filling.block(), values, name, type)) {
          ASSERT_TRUE(frame_node(filling.next(), values, name, type));
        }
        see_node(expected, values, name, type);
      }
      return;
  }
}

TEST(RecordFraming, EventsComeBackInOrderWhateverTheBlocks) {
  using K = RecordEventKind;
  const std::size_t half = kBlockBytes / 2;
  // Sizes are relative to kBlockBytes where a case must cross into another block. After
  // kBlockBytes - 1000 copied bytes, for example, rooms of 2000 and 3000 cannot fit in the 1000
  // left at most.
  const std::vector<FramingCase> cases = {
      {"nothing", {}, 1},
      {"marks", {event(K::subtree_start), event(K::content_start), event(K::content_end)}, 1},
      {"an empty array", {event(K::content_start), copy(0), in_place(0), event(K::content_end)}, 1},
      {"content copied across blocks",
       {event(K::content_start), copy(3 * half), event(K::content_end), node(3, 4)},
       2},
      {"content in place, the room then given by the next block",
       {event(K::content_start), copy(kBlockBytes - 100), in_place(kContentRoom), in_place(1),
        event(K::content_end)},
       2},
      {"runs decoded apart, their rooms' rest not framed",
       {event(K::content_start), parts({{100, 100}, {5000, 17}, {64, 0}}), copy(9),
        event(K::content_end)},
       1},
      {"runs that need the next block",
       {copy(kBlockBytes - 1000), parts({{2000, 2000}, {3000, 1}})},
       2},
      {"the longest name and type, a block each at most", {node(kMaxString, kMaxString, 3)}, 2},
      {"many small nodes", {event(K::subtree_start), node(12, 4, 20000)}, 2},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Filling filling;
    // Even the case without steps gets a block, whose cursor must then yield no event.
    filling.next();
    Seen expected;
    std::uint64_t nodes = 0;
    for (const Step& step : c.steps) frame(filling, step, expected, nodes);
    Seen seen;
    for (const std::unique_ptr<RecordBlock>& block : filling.blocks) {
      EXPECT_LE(block->used, kBlockBytes);
      // Each block gets its own cursor, so every event must be readable from its block alone.
      RecordCursor cursor = record_cursor(*block);
      RecordEvent event;
      while (next_record_event(cursor, event)) see(seen, event);
    }
    EXPECT_GE(filling.blocks.size(), c.least_blocks);
    EXPECT_EQ(seen.text, expected.text);
  }
}

}  // namespace
