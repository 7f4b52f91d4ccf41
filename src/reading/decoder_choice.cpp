/*
 * Asks the running CPU which byte-run decoders it can execute and picks the widest, falling back
 * to the portable one.
 */
#include <initializer_list>

#include "reading/byte_block.h"

bool decoder_supported(ByteRunDecoder decoder) {
  switch (decoder) {
    case ByteRunDecoder::portable:
      return true;
    case ByteRunDecoder::avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case ByteRunDecoder::avx512:
      return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0 &&
             __builtin_cpu_supports("avx512vbmi2") != 0;
  }
  return false;
}

ByteRunDecoder widest_decoder() {
  // Widest first, as the first supported one wins.
  for (ByteRunDecoder decoder : {ByteRunDecoder::avx512, ByteRunDecoder::avx2}) {
    if (decoder_supported(decoder)) return decoder;
  }
  return ByteRunDecoder::portable;
}
