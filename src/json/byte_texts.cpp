#include "json/byte_texts.h"

#include <cstring>

bool renderer_supported(ByteTextRenderer renderer) {
  switch (renderer) {
    case ByteTextRenderer::portable:
      return true;
    case ByteTextRenderer::avx512:
      return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi2") != 0;
  }
  return false;
}

char* put_compact_bytes_portable(char* out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    std::memcpy(out, kByteTexts.text[byte].data(), 4);
    out += kByteTexts.length[byte];
  }
  return out;
}

char* put_compact_bytes(char* out, std::span<const std::uint8_t> bytes) {
  // Below one block the wide renderer would only hand the bytes back.
  if (bytes.size() >= 16 && renderer_supported(ByteTextRenderer::avx512)) {
    return put_compact_bytes_avx512(out, bytes);
  }
  return put_compact_bytes_portable(out, bytes);
}
