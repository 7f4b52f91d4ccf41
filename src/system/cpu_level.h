#pragma once

// The widths of vector instructions the byte renderers and decoders are
// built for, narrowest first.
enum class CpuLevel : unsigned char {
  portable,  // any x86-64
  avx2,
  avx512,  // AVX-512 BW, VBMI and VBMI2, with BMI2
};

// Whether this CPU runs code built for `level`. Inline: the renderers ask
// for every run of bytes, and the answer is one load of what the runtime
// probed at start.
inline bool cpu_supports(CpuLevel level) {
  switch (level) {
    case CpuLevel::portable:
      return true;
    case CpuLevel::avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case CpuLevel::avx512:
      return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0 &&
             __builtin_cpu_supports("avx512vbmi2") != 0 && __builtin_cpu_supports("bmi2") != 0;
  }
  return false;
}
