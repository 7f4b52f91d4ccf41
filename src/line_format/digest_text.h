#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "content/digest_algorithm.h"

// A digest as the lines write it: lower-case hex.
std::array<char, 2 * kDigestBytes> digest_hex(std::span<const std::uint8_t, kDigestBytes> value);
