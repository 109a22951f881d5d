/*
 * Fills a buffer from RAND_bytes chunk by chunk, giving up at the first failure.
 */
#include "crypto/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace quorva::crypto::random {

bool fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a span above INT_MAX needs several rounds.
    const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return false;
    }
    out = out.subspan(n);
  }
  return true;
}

}  // namespace quorva::crypto::random
