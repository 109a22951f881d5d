/*
 * Wraps one EVP digest context behind ok_: the constructor sets the flag, a failed update clears
 * it, and finish() needs it set to produce a digest.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

namespace quorva::crypto {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, so it skips OpenSSL and leaves ok_ as it was.
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Sha256::Digest> Sha256::finish() {
  if (!ok_) return std::nullopt;
  // Cleared before finalising, so later calls, even after a failure here, never touch the
  // finalised context.
  ok_ = false;
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

std::optional<Sha256::Digest> Sha256::of(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

std::optional<Sha256::Digest> Sha256::of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

}  // namespace quorva::crypto
