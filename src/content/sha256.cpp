/*
 * Computes SHA-256 through libcrypto's EVP calls and offers the same functions as a
 * DigestAlgorithm table over an untyped state pointer. One context serves digest after digest:
 * sha256_begin resets it, sha256_add feeds it, and sha256_value ends it until the next begin. A
 * failing libcrypto call that is checked here surfaces as std::bad_alloc, whatever its cause.
 */
#include "content/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

void Sha256::Free::operator()(evp_md_ctx_st* owned) const { EVP_MD_CTX_free(owned); }
void Sha256::Free::operator()(evp_md_st* owned) const { EVP_MD_free(owned); }

Sha256 make_sha256() {
  Sha256 digest;
  digest.algorithm.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  digest.context.reset(EVP_MD_CTX_new());
  // If just one of the two was made, its unique_ptr frees it as the exception leaves.
  if (!digest.algorithm || !digest.context) throw std::bad_alloc();
  return digest;
}

void sha256_begin(Sha256& digest) {
  if (EVP_DigestInit_ex2(digest.context.get(), digest.algorithm.get(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void sha256_add(Sha256& digest, const std::uint8_t* bytes, std::size_t n) {
  if (n != 0 && EVP_DigestUpdate(digest.context.get(), bytes, n) != 1) throw std::bad_alloc();
}

DigestValue sha256_value(Sha256& digest) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.context.get(), raw, &length) != 1 || length != kDigestBytes) {
    throw std::bad_alloc();
  }
  DigestValue value{};
  std::copy_n(raw, kDigestBytes, value.begin());
  return value;
}

namespace {

Sha256& state_of(void* state) { return *static_cast<Sha256*>(state); }

// The first entry hands out a heap object that the second must delete.
constexpr DigestAlgorithm kSha256{
    [] { return static_cast<void*>(new Sha256(make_sha256())); },
    [](void* state) { delete &state_of(state); },
    [](void* state) { sha256_begin(state_of(state)); },
    [](void* state, const std::uint8_t* bytes, std::size_t n) {
      sha256_add(state_of(state), bytes, n);
    },
    [](void* state) { return sha256_value(state_of(state)); },
};

}  // namespace

const DigestAlgorithm& sha256_algorithm() { return kSha256; }
