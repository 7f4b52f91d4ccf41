#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The content of a regular file: the bytes from offset 0 to the end position
// found when it was opened. Nothing when it cannot be opened, is no longer a
// regular file once open (never blocks on a FIFO swapped in), cannot be
// positioned at its end, or shrank so that those bytes cannot all be read.
// Throws std::filesystem::filesystem_error when the buffer cannot be allocated.
std::optional<std::vector<std::uint8_t>> read_content(const std::string& path);
