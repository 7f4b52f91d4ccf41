// The block decoder of content arrays: every implementation this CPU has
// takes the same bytes as the portable one and stops at the same byte, on
// random arrays of both layouts, on every value at every offset of a block,
// on chunks that end anywhere, and on every malformed element; and on
// well-formed arrays all of them take exactly the array's values. Long runs
// decoded in parts by several threads take what one run takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reading/byte_run.h"
#include "reading/document_stream.h"
#include "reading/parted_decode.h"

namespace {

struct Taken {
  std::vector<std::uint8_t> bytes;
  std::size_t stopped_at = 0;  // offset in the text of the byte the decoder stopped before

  bool operator==(const Taken&) const = default;
};

// The text as one chunk that ends after `chunk` bytes (all of it by
// default), with the reader just past the array's first element. Takes byte runs until one takes
// nothing, as the reader's handler does between the elements it parses itself.
Taken take(ByteRunDecoder decoder, const std::string& text, std::size_t room,
           std::size_t chunk = std::string::npos) {
  chunk = std::min(chunk, text.size());
  DocumentStream in;
  in.buffer = make_chunk_buffer(chunk + 1);
  std::memcpy(in.buffer.get(), text.data(), chunk);
  in.buffer[chunk] = '\0';
  in.chunk = chunk;
  in.current =
      in.buffer.get() + text.find_first_not_of("0123456789", text.find_first_of("0123456789"));
  in.last = in.buffer.get() + chunk - 1;
  Taken taken;
  std::vector<std::uint8_t> out(room);
  for (;;) {
    std::size_t got = take_byte_run_with(decoder, in, out.data(), room);
    taken.bytes.insert(taken.bytes.end(), out.begin(), out.begin() + static_cast<long>(got));
    if (got < room) break;
  }
  taken.stopped_at = static_cast<std::size_t>(in.current - in.buffer.get());
  return taken;
}

std::vector<ByteRunDecoder> decoders() {
  std::vector<ByteRunDecoder> all;
  for (ByteRunDecoder decoder : {ByteRunDecoder::avx2, ByteRunDecoder::avx512}) {
    if (decoder_supported(decoder)) all.push_back(decoder);
  }
  return all;
}

// An array in fsjson's layouts: compact, or one element a line indented by
// `indent` spaces.
std::string array_text(const std::vector<unsigned>& values, int indent) {
  auto line = [indent](std::string& text, int spaces) {
    if (indent < 0) return;
    text += '\n';
    text.append(static_cast<std::size_t>(std::max(spaces, 0)), ' ');
  };
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ',';
    line(text, indent);
    text += std::to_string(values[i]);
  }
  line(text, indent - 2);
  // What follows a content array in a document.
  return text + "],\"ctime\": 0}";
}

struct Case {
  std::string what;
  std::string text;
  std::size_t room = 65536;
  std::size_t chunk = std::string::npos;
  // For a well-formed array read whole: its values after the first.
  std::optional<std::vector<std::uint8_t>> values;
  // For a malformed one: the most elements a decoder may take, those before
  // the fault and a number the fault may start with.
  std::optional<std::size_t> at_most;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  std::mt19937 random(15);
  // Random arrays, both layouts, any room.
  for (int indent : {-1, 0, 2, 4, 8, 30, 70}) {
    for (std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{65},
                             std::size_t{1000}, std::size_t{65536}}) {
      std::vector<unsigned> values(1 + random() % 3000);
      for (unsigned& value : values) value = random() % 256;
      std::vector<std::uint8_t> rest(values.begin() + 1, values.end());
      all.push_back({"random, indent " + std::to_string(indent) + ", room " + std::to_string(room),
                     array_text(values, indent), room, std::string::npos, rest, std::nullopt});
    }
  }
  // Every value at every offset of a block: two bytes an element compact,
  // eleven indented (as fsjson indents a file's content two levels down),
  // neither dividing 64; the indented ones also either side of the end of
  // the first window squeezed (4096 bytes of text).
  for (unsigned value = 0; value < 256; ++value) {
    for (int indent : {-1, 8}) {
      for (int before = 0; before < (indent < 0 ? 34 : 64); ++before) {
        for (int window : indent < 0 ? std::vector<int>{0} : std::vector<int>{0, 340}) {
          std::vector<unsigned> values(static_cast<std::size_t>(window + before) + 1, 7);
          values.push_back(value);
          values.insert(values.end(), 40, 99);
          std::vector<std::uint8_t> rest(values.begin() + 1, values.end());
          all.push_back({"value " + std::to_string(value) + " after " +
                             std::to_string(window + before) + ", indent " + std::to_string(indent),
                         array_text(values, indent), 65536, std::string::npos, rest, std::nullopt});
        }
      }
    }
  }
  // A chunk that ends anywhere in a run: near its start, and in the
  // indented layout either side of the end of the first window squeezed.
  std::vector<unsigned> values(200);
  for (unsigned& value : values) value = random() % 256;
  for (int indent : {-1, 4}) {
    std::string text = array_text(values, indent);
    for (std::size_t chunk = 2; chunk < 400; ++chunk) {
      all.push_back({"chunk of " + std::to_string(chunk) + ", indent " + std::to_string(indent),
                     text, 65536, chunk, std::nullopt, std::nullopt});
    }
  }
  std::vector<unsigned> long_values(1000);
  for (unsigned& value : long_values) value = random() % 256;
  std::string indented = array_text(long_values, 8);
  for (std::size_t chunk = 3900; chunk < 4400; ++chunk) {
    all.push_back({"chunk of " + std::to_string(chunk) + ", indent 8", indented, 65536, chunk,
                   std::nullopt, std::nullopt});
  }
  // Every malformed element, after runs that put it at every offset, and in
  // the indented layouts either side of the end of the first window
  // squeezed; among them white space JSON does not have, and white space
  // between the digits of what would otherwise be one number.
  const std::vector<std::string> faults = {
      "256",     "300",    "999",  "1000",          "01",   "00",  "-1",
      "1.5",     "1e2",    "1E2",  "2 3",           ",",    "",    "[2]",
      "\"a\"",   "true",   "null", "0x1",           "+1",   "1}",  "1 ,,2",
      "\x01",    "\xff",   "2\n3", "25\n        5", "1\v",  "1\f", "\v1",
      "1 , , 2", "\n\n,2", "0 1",  "1\xa0",         "0\t0",
  };
  std::vector<int> befores(140);
  for (std::size_t i = 0; i < befores.size(); ++i) {
    befores[i] = static_cast<int>(i < 70 ? i : 300 + i);
  }
  for (const std::string& fault : faults) {
    for (int before : befores) {
      for (const char* between : {",", ",\n      ", ",\n          "}) {
        if (before >= 70 && between[1] == '\0') continue;
        std::string text = "[1";
        for (int i = 0; i < before; ++i) {
          text += between;
          text += i % 3 == 0 ? "12" : "5";
        }
        text += between;
        text += fault;
        for (int i = 0; i < 30; ++i) {
          text += between;
          text += std::to_string(i);
        }
        text += "]}";
        all.push_back({"fault " + fault + " after " + std::to_string(before), text, 65536,
                       std::string::npos, std::nullopt, static_cast<std::size_t>(before) + 1});
      }
    }
  }
  return all;
}

TEST(ByteRunDecoders, AgreeWithThePortableOneAndTheValues) {
  std::vector<ByteRunDecoder> wide = decoders();
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.what);
    Taken portable = take(ByteRunDecoder::portable, test.text, test.room, test.chunk);
    if (test.values) {
      EXPECT_EQ(portable.bytes, *test.values);
      EXPECT_EQ(test.text.find_first_not_of(" \n", portable.stopped_at), test.text.find(']'));
    }
    if (test.at_most) {
      EXPECT_LE(portable.bytes.size(), *test.at_most);
    }
    for (ByteRunDecoder decoder : wide) {
      SCOPED_TRACE(static_cast<int>(decoder));
      EXPECT_EQ(take(decoder, test.text, test.room, test.chunk), portable);
    }
  }
}

}  // namespace

namespace {

// Long runs in parts, round after round while the chunk holds enough of the
// run, then as the handlers go on: one run at a time until one takes
// nothing.
Taken take_parted(ByteRunDecoder decoder, std::size_t threads, const std::string& text) {
  DocumentStream in;
  in.buffer = make_chunk_buffer(text.size() + 1);
  std::memcpy(in.buffer.get(), text.data(), text.size());
  in.buffer[text.size()] = '\0';
  in.chunk = text.size();
  in.current =
      in.buffer.get() + text.find_first_not_of("0123456789", text.find_first_of("0123456789"));
  in.last = in.buffer.get() + text.size() - 1;
  std::unique_ptr<ContentDecoders> decoders = make_content_decoders(decoder, threads);
  Taken taken;
  while (in.last - in.current >= static_cast<std::ptrdiff_t>(kPartedRun)) {
    const char* before = in.current;
    PartedRound round;
    plan_parted_round(*decoders, in, round);
    std::vector<std::vector<std::uint8_t>> outs(round.count);
    for (std::size_t i = 0; i < round.count; ++i) {
      outs[i].resize(round.rooms[i]);
      round.outs[i] = outs[i].data();
    }
    run_parted_round(*decoders, in, round);
    for (std::size_t i = 0; i < round.used; ++i) {
      taken.bytes.insert(taken.bytes.end(), outs[i].begin(),
                         outs[i].begin() + static_cast<long>(round.taken[i]));
    }
    if (in.current == before) break;
  }
  std::vector<std::uint8_t> out(65536);
  for (;;) {
    std::size_t got = take_byte_run_with(decoder, in, out.data(), out.size());
    taken.bytes.insert(taken.bytes.end(), out.begin(), out.begin() + static_cast<long>(got));
    if (got < out.size()) break;
  }
  taken.stopped_at = static_cast<std::size_t>(in.current - in.buffer.get());
  return taken;
}

TEST(PartedRuns, TakeWhatOneRunTakes) {
  std::mt19937 random(16);
  std::vector<unsigned> values(400000);
  for (unsigned& value : values) value = random() % 256;
  std::vector<std::pair<std::string, std::string>> texts;
  for (int indent : {-1, 8}) {
    std::string whole = array_text(values, indent);
    texts.emplace_back("whole, indent " + std::to_string(indent), whole);
    // A fault far into the run, in the first round's text, and where a
    // piece begins in the second.
    for (std::size_t fault : {std::size_t{150000}, std::size_t{40000}, std::size_t{110000}}) {
      std::string text = whole;
      std::size_t at = 0;
      for (std::size_t comma = 0; comma < fault; ++comma) at = text.find(',', at + 1);
      text.replace(at + 1, 0, indent < 0 ? "256," : "01,");
      texts.emplace_back(
          "fault after " + std::to_string(fault) + ", indent " + std::to_string(indent), text);
    }
  }
  std::vector<ByteRunDecoder> all = decoders();
  all.push_back(ByteRunDecoder::portable);
  for (const auto& [what, text] : texts) {
    SCOPED_TRACE(what);
    Taken one = take(ByteRunDecoder::portable, text, 65536);
    for (ByteRunDecoder decoder : all) {
      for (std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(decoder)) + ", threads " +
                     std::to_string(threads));
        EXPECT_EQ(take_parted(decoder, threads, text), one);
      }
    }
  }
}

}  // namespace
