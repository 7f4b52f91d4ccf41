// Micro-benchmarks of fsjson-restore's content decoding: runs of byte values
// taken from one chunk of a content array, compact and indented as fsjson
// writes them, with each decoder this CPU can run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reading/byte_run.h"
#include "reading/document_stream.h"

namespace {

// A chunk of random byte values, one after another as in a content array
// (the opening bracket and first value left out: the reader parses them).
std::string content_chunk(bool indented) {
  std::mt19937 generator(42);
  std::string text = "0";
  while (text.size() < kDocumentChunk - 16) {
    text += indented ? ",\n        " : ",";
    text += std::to_string(generator() % 256);
  }
  return text;
}

void BM_ByteRun(benchmark::State& state) {
  auto decoder = static_cast<ByteRunDecoder>(state.range(0));
  if (!decoder_supported(decoder)) {
    state.SkipWithError("decoder not supported by this CPU");
    return;
  }
  const std::string text = content_chunk(state.range(1) != 0);
  DocumentStream in;
  in.buffer = make_chunk_buffer(text.size() + 1);
  std::memcpy(in.buffer.get(), text.data(), text.size() + 1);
  in.chunk = text.size();
  in.last = in.buffer.get() + text.size() - 1;
  std::vector<std::uint8_t> out(text.size());
  for (auto _ : state) {
    in.current = in.buffer.get() + 1;
    benchmark::DoNotOptimize(take_byte_run_with(decoder, in, out.data(), out.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ByteRun)
    ->ArgsProduct({{static_cast<int>(ByteRunDecoder::portable),
                    static_cast<int>(ByteRunDecoder::avx2),
                    static_cast<int>(ByteRunDecoder::avx512)},
                   {0, 1}})
    ->ArgNames({"decoder", "indented"});

}  // namespace

BENCHMARK_MAIN();
