/*
 * Computes BLAKE2b-512 through OpenSSL and cuts the digest down to what is needed: four bytes for
 * a readable fingerprint, 32 bytes for a device key.
 */
#include "crypto/fingerprint.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace quorva::crypto {

Digest64 blake2b_512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Fetched once and kept for the life of the process; null when no provider offers the algorithm,
  // which ends in the abort below.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Digest64 out{};
  unsigned int len = 0;
  bool ok = md && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  for (auto p : parts)
    if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // Only an OpenSSL without its default provider fails here; a fingerprint or key from garbage would be
  // worse.
  if (!ok) std::abort();
  return out;
}

std::string fingerprint(const Key32& public_key) {
  Digest64 d = blake2b_512({public_key});
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Four bytes as two digits each, plus three colons.
  out.reserve(11);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

Key32 derive_device_key(const Key32& handshake_hash) {
  auto label =
      std::span(reinterpret_cast<const std::uint8_t*>(kDeviceKeyLabel.data()), kDeviceKeyLabel.size());
  // The order of the parts is part of the derivation: swapping label and hash gives another key.
  Digest64 d = blake2b_512({label, handshake_hash});
  Key32 key{};
  std::copy_n(d.begin(), key.size(), key.begin());
  // The first half of the digest is the key itself, so the local copy must not linger.
  wipe(d.data(), d.size());
  return key;
}

}  // namespace quorva::crypto
