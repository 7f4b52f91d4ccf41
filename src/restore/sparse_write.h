#pragma once

#include <cstddef>
#include <cstdint>

// Content written with its long runs of zero bytes left as holes, as
// `cp --sparse=auto` leaves them: a 3 GiB file that was all hole takes no
// more room than it did. Only whole blocks of zeros, at block boundaries of
// the file, are skipped; shorter runs are written as they are.
inline constexpr std::size_t kHoleBlock = 4096;

// Writes `size` bytes at the file's offset, which is a multiple of
// kHoleBlock, moving the offset over each whole block of zeros instead of
// writing it. With `last` the file ends after them: one that would end in a
// hole gets its size set. The errno of the step that failed, or 0.
int write_sparse(int fd, const std::uint8_t* bytes, std::size_t size, bool last);
