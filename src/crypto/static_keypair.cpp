/*
 * Creates X25519 key pairs and derives public keys from private ones through OpenSSL's EVP
 * interface. OpenSSL objects sit in unique_ptr owners, so each early return frees them. Failures
 * come back as handshake errors whose text takes its detail from OpenSSL's per-thread error queue.
 */
#include "crypto/static_keypair.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace quorva::crypto {
namespace {

std::string openssl_error(const char* what) {
  // Takes the oldest queued error and leaves later ones queued; with an empty queue the caller's
  // text stands alone.
  unsigned long code = ERR_get_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

std::string NoiseError::display() const {
  return (kind == Kind::handshake ? "noise handshake error: " : "noise transport error: ") + text;
}

StaticKeypair::~StaticKeypair() { wipe(private_key.data(), private_key.size()); }

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

std::expected<StaticKeypair, NoiseError> StaticKeypair::generate() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  // Stays null unless key generation succeeds, so ownership is taken after the check.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return std::unexpected(NoiseError{NoiseError::Kind::handshake, openssl_error("X25519 key generation failed")});
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  StaticKeypair pair;
  // In: the buffer's capacity, 32. Out: the bytes written, which must still be 32.
  std::size_t pub_len = pair.public_key.size();
  std::size_t priv_len = pair.private_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &pub_len) <= 0 ||
      EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &priv_len) <= 0 || pub_len != 32 ||
      priv_len != 32)
    return std::unexpected(NoiseError{NoiseError::Kind::handshake, openssl_error("X25519 key export failed")});
  // Copied into the result; the local's destructor then wipes its own private half.
  return pair;
}

std::expected<Key32, NoiseError> StaticKeypair::public_of(const Key32& private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
      EVP_PKEY_free);
  Key32 pub{};
  std::size_t len = pub.size();
  // The null test comes first because the export needs a parsed key.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) <= 0 || len != 32)
    return std::unexpected(NoiseError{NoiseError::Kind::handshake, openssl_error("X25519 public key failed")});
  return pub;
}

}  // namespace quorva::crypto
