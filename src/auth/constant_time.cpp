/*
 * Reduces both inputs to 32-byte SHA-256 digests, so texts of different lengths still meet in a
 * comparison of one fixed size.
 */
#include "auth/constant_time.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tarnwick::auth {
namespace {

using Digest = std::array<unsigned char, 32>;

bool sha256(std::string_view text, Digest& out) {
  unsigned int length = 0;
  return EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == out.size();
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  Digest digest_a{};
  Digest digest_b{};
  // Both digests are always computed; a failed digest never counts as equal.
  const bool hashed_a = sha256(a, digest_a);
  const bool hashed_b = sha256(b, digest_b);
  if (!hashed_a || !hashed_b) return false;
  // Unlike memcmp, this does not stop at the first differing byte; it returns 0 only when all 32
  // match.
  return CRYPTO_memcmp(digest_a.data(), digest_b.data(), digest_a.size()) == 0;
}

}  // namespace tarnwick::auth
