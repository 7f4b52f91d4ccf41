/*
 * Chooses a decoder by what the CPU supports, with the portable one as the fallback that needs no
 * check.
 */
#include <initializer_list>

#include "reading/byte_block.h"
#include "system/cpu_level.h"

bool decoder_supported(ByteRunDecoder decoder) {
  switch (decoder) {
    case ByteRunDecoder::portable:
      return true;
    case ByteRunDecoder::avx2:
      return cpu_supports(CpuLevel::avx2);
    case ByteRunDecoder::avx512:
      return cpu_supports(CpuLevel::avx512);
  }
  return false;
}

ByteRunDecoder widest_decoder() {
  // Widest first, since the first supported one is returned.
  for (ByteRunDecoder decoder : {ByteRunDecoder::avx512, ByteRunDecoder::avx2}) {
    if (decoder_supported(decoder)) return decoder;
  }
  return ByteRunDecoder::portable;
}
