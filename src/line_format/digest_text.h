#pragma once

#include <array>

#include "content/digest_algorithm.h"

// A digest as the lines write it: lower-case hex.
std::array<char, 2 * kDigestBytes> digest_hex(const DigestValue& value);
