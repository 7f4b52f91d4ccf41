// Micro-benchmarks of the writer's hot paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "document/node_document.h"
#include "json/json_writer.h"
#include "json/text_sink.h"

namespace {

// The fixed seed gives the same bytes on every run, so timings can be compared. The cast keeps the
// low eight bits of each draw: 300 becomes 44.
std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::mt19937 generator(42);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

void BM_ContentBytes(benchmark::State& state) {
  const auto bytes = random_bytes(1 << 20);
  const std::string unit = state.range(0) != 0 ? "  " : "";
  TextSink sink;  // reused, so the figures show the writer rather than page faults
  for (auto _ : state) {
    // Starts the text over in the sink; without this each iteration would append to the last one's
    // output and the sink would keep growing.
    sink.size = 0;
    JsonWriter writer = make_json_writer(sink, unit, "      ");
    write_bytes(writer, bytes);
    benchmark::DoNotOptimize(sink.data.get());
  }
  // Counts the input bytes, not the text written for them, so the compact and indented rates share
  // one base.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ContentBytes)->Arg(0)->Arg(1)->ArgNames({"indented"});

void BM_EscapedStrings(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "file-";
    name += std::to_string(i);
    // One name in ten needs escapes: 20 gives a tab, two quotes and a 0x01 byte after "file-20",
    // while 21 gives plain "file-21.txt".
    name += i % 10 == 0 ? "\t\"quoted\"\x01" : ".txt";
    names.push_back(std::move(name));
  }
  // Summed before escaping, so the rate is in bytes of names taken in.
  std::size_t total = 0;
  for (const auto& name : names) total += name.size();
  TextSink sink;
  for (auto _ : state) {
    sink.size = 0;
    for (const auto& name : names) append_escaped(sink, name);
    benchmark::DoNotOptimize(sink.data.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_EscapedStrings);

// A directory of many entries: thirteen members per node, mostly integers.
// The entries are FIFOs, whose content is never read, so this times the
// document alone; content bytes are timed above.
void BM_NodeDocuments(benchmark::State& state) {
  FileTree tree;
  tree.path = "/nonexistent";
  tree.root.type = std::filesystem::file_type::directory;
  tree.root.name = "dir";
  tree.root.listing = 0;
  // The root's listing, 0, matches this first element. Nothing more is added to tree.directories
  // while the reference is in use.
  std::vector<TreeNode>& entries = tree.directories.emplace_back().entries;
  for (int i = 0; i < 1000; ++i) {
    TreeNode child;
    child.type = std::filesystem::file_type::fifo;
    child.name = std::to_string(i);
    child.name.insert(0, 1, 'f');
    child.meta.mode = 0644;
    child.meta.owner = 1000;
    child.meta.group = 1000;
    // One second apart per entry, so the times written differ from node to node.
    child.meta.mtime = child.meta.ctime = child.meta.atime = 1797800000 + i;
    child.meta.size = 15;
    entries.push_back(std::move(child));
  }
  const std::string unit = state.range(0) != 0 ? "  " : "";
  TextSink sink;
  for (auto _ : state) {
    sink.size = 0;
    write_document(sink, tree, unit);
    benchmark::DoNotOptimize(sink.data.get());
  }
  // 1001 is the 1000 entries plus the directory that holds them.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1001));
}
BENCHMARK(BM_NodeDocuments)->Arg(0)->Arg(1)->ArgNames({"indented"});

}  // namespace

BENCHMARK_MAIN();
