#pragma once
// SHA-256 over OpenSSL's EVP, fed piece by piece (a download hashed as it arrives) or in one call.
//
//   crypto::Sha256 sha;
//   sha.update(chunk);  ...
//   std::optional<crypto::Sha256::Digest> d = sha.finish();   // none when OpenSSL failed at any step
//
// A failure inside OpenSSL is sticky: later updates do nothing and finish() answers none, so a caller checks
// once at the end. finish() may be called once; after it the object only answers none.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace quorva::crypto {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return ok_; }
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::optional<Digest> finish();

  // The digest of `bytes` in one call.
  static std::optional<Digest> of(std::span<const std::uint8_t> bytes);
  static std::optional<Digest> of(std::string_view bytes);

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

}  // namespace quorva::crypto
