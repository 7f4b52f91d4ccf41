#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "content/digest_algorithm.h"

struct evp_md_ctx_st;
struct evp_md_st;

// A SHA-256 digest computed piece by piece (OpenSSL's libcrypto).
struct Sha256 {
  struct Free {
    void operator()(evp_md_ctx_st* owned) const;
    void operator()(evp_md_st* owned) const;
  };
  // Fetched once: looking the algorithm up for every file costs more than
  // digesting a small one.
  std::unique_ptr<evp_md_st, Free> algorithm;
  std::unique_ptr<evp_md_ctx_st, Free> context;
};

// Throws std::bad_alloc when libcrypto cannot make a context.
Sha256 make_sha256();
void sha256_begin(Sha256& digest);
void sha256_add(Sha256& digest, const std::uint8_t* bytes, std::size_t n);
// The digest of everything added since sha256_begin.
DigestValue sha256_value(Sha256& digest);

// The same as the engine's readers take it (content/digest_algorithm.h).
const DigestAlgorithm& sha256_algorithm();
