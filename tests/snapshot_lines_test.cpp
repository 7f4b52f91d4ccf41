// Snapshots read back: a line as fsjson-lines writes it, read by the plain
// scan, gives the record RapidJSON's reader gives, and any other line the
// same outcome as that reader, problem included; and a lines stream cut
// into any pieces, parsed on threads or not, gives the same lines and the
// same problem at the same line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "snapshot/lines_file.h"
#include "snapshot/snapshot_line.h"

namespace {

// The record as one text: path, then each member's name and value.
std::string record_text(const SnapshotLine& line) {
  std::string out = line.path;
  for (const LineMember& member : line.members) {
    out += '|';
    out += member_name(line, member);
    out += '=';
    out += member_value(line, member);
  }
  return out;
}

TEST(SnapshotLine, PlainScanAgreesWithTheFullReader) {
  const std::vector<std::string> lines = {
      // As fsjson-lines writes them.
      R"({"path":"a/b","atime":1799018614,"sha256":null,"size":0,"type":"directory"})",
      R"({"path":"f","sha256":"36265fde5bb7895f50b0f09ebf0e96e461eceedef1d566c9fec80f47278ebc5a"})",
      R"({"path":"l","links":1,"target":"../x y","mtime":-3,"type":"symlink"})",
      R"({"path":"."})",
      R"({"name":"p","path":"p","ok":true,"no":false})",
      // Any other: the full reader's outcome, problems included.
      R"({"path":"caf\u00e9","t":"a\"b"})",
      "{\"path\":\"caf\xc3\xa9\",\"size\":1}",
      "{\"path\":\"bad\xff\",\"size\":1}",
      R"({"path":"p","n":1.5,"e":2e3,"z":-0})",
      R"({"path":"p","n":01})",
      R"({"path":"p","n":-})",
      R"({"path":"p","n":123456789012345678901234567890})",
      R"( {"path":"p"})",
      R"({"path":"p" ,"a":1})",
      R"({"path":"p","a":1} )",
      R"({"path":"p","a":1}x)",
      R"({"path":"p","a":1,})",
      R"({"path":"p","a":[1,{"b":null}],"o":{}})",
      R"({"path":"p","content":[104,105]})",
      R"({"path":"p","content":null})",
      R"({"path":"p","content":[256]})",
      R"({"path":"p","size":1,"size":2})",
      R"({"path":"p","atime":1,"ctime":2})",
      R"({"path":"p","path":"q"})",
      R"({"path":1})",
      R"({"size":1})",
      R"({})",
      R"([])",
      R"({"path":"p","a":nul})",
      R"({"path":"p","a":"x)",
      "{\"path\":\"p\",\"a\":\"tab\there\"}",
      "",
  };
  LineParser parser;
  for (const std::string& text : lines) {
    SnapshotLine scanned;
    SnapshotLine full;
    std::string problem = parse_snapshot_line(parser, text, scanned);
    std::string expected = parse_snapshot_line_in_full(parser, text, full);
    EXPECT_EQ(problem, expected) << text;
    if (problem.empty() && expected.empty()) {
      EXPECT_EQ(record_text(scanned), record_text(full)) << text;
    }
  }
}

struct FedLines {
  std::vector<std::string> paths;
  std::string problem;
  bool ended = false;
};

FedLines feed_in_pieces(std::string_view text, std::size_t piece, std::size_t threads) {
  FedLines fed;
  LineFeed feed = make_line_feed(
      [&](const SnapshotLine& line) {
        fed.paths.push_back(line.path);
        return std::string();
      },
      threads,
      [](SnapshotLine& line) {
        return line.path == "refused" ? std::string("refused by the preparing step") : "";
      });
  bool going = true;
  for (std::size_t at = 0; going && at < text.size(); at += piece) {
    going = feed_lines(feed, text.substr(at, piece));
  }
  fed.ended = going && end_lines(feed);
  fed.problem = feed.problem;
  return fed;
}

TEST(LineFeed, AnyPiecesAndThreadsGiveTheSameLines) {
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += R"({"path":"p)" + std::to_string(i) +
            R"(","size":1})"
            "\n";
  std::string long_line = R"({"path":"long","x":")" + std::string(300000, 'a') + "\"}\n";
  const std::vector<std::string> texts = {
      many,
      many + long_line + many.substr(0, 500),
      many + "{\"path\":\"cut\"}",
      many + "not json\n" + many,
      many + "{\"path\":\"refused\"}\n" + many,
      long_line + long_line,
      "",
      "{\"path\":\"a\"}",
  };
  for (const std::string& text : texts) {
    FedLines alone = feed_in_pieces(text, text.size() + 1, 0);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      for (std::size_t threads : {std::size_t{0}, std::size_t{3}}) {
        if (piece == 1 && text.size() > 200000) continue;  // slow, and no more telling
        FedLines fed = feed_in_pieces(text, piece, threads);
        EXPECT_EQ(fed.ended, alone.ended) << piece << " " << threads;
        EXPECT_EQ(fed.problem, alone.problem) << piece << " " << threads;
        EXPECT_EQ(fed.paths, alone.paths) << piece << " " << threads;
      }
    }
  }
}

}  // namespace
