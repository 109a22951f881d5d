/*
 * Runs the two-message Noise IK handshake, with or without a pre-shared key, and then encrypts the
 * messages that follow it. HandshakeState::create sets up the starting hash; write_message and
 * read_message then take turns, each walking the message's token list and feeding keys and
 * ciphertext into one SymmetricState. Both sides must mix the same data in the same order, or the
 * next decryption fails. After the second message into_transport turns the chaining key into two
 * CipherStates, one per direction. OpenSSL supplies X25519, ChaCha20-Poly1305 and BLAKE2s.
 */
#include "crypto/noise.hpp"

#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace quorva::crypto::noise {

namespace detail {
// Sole owner of an OpenSSL cipher context, hence not copyable. The pointer is null when the
// allocation failed; CipherState::start checks it.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // frees the key schedule cleansed
};
}  // namespace detail

namespace {

using Span = std::span<const std::uint8_t>;

// CipherState reports its failures as transport errors; SymmetricState rewraps their text with
// this one, so that callers of the handshake see the handshake kind.
NoiseError handshake_error(std::string text) {
  return NoiseError{NoiseError::Kind::handshake, std::move(text)};
}
NoiseError transport_error(std::string text) {
  return NoiseError{NoiseError::Kind::transport, std::move(text)};
}

// The library's reason for the last failure, and an empty error queue for the next call.
std::string openssl_reason(const char* what) {
  // Takes the oldest queued error; the rest of the queue is dropped by the next line.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

const EVP_CIPHER* chachapoly() {
  // Fetched once and kept for the life of the process, since a fetch is a costly lookup. Null when
  // no provider offers the cipher, which start() tests for.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// BLAKE2s over the concatenation of `parts`.
bool hash(std::initializer_list<Span> parts, Key32& out) {
  MdCtx md;
  if (!md.ctx || !blake2s() || EVP_DigestInit_ex2(md.ctx, blake2s(), nullptr) != 1) return false;
  for (Span p : parts)
    if (!p.empty() && EVP_DigestUpdate(md.ctx, p.data(), p.size()) != 1) return false;
  unsigned int len = 0;
  // The output is written only here, after all parts have been absorbed, so mix_hash may pass h_
  // as both input and output.
  return EVP_DigestFinal_ex(md.ctx, out.data(), &len) == 1 && len == out.size();
}

// The block size of BLAKE2s, to which HMAC extends its key.
constexpr std::size_t kBlockLen = 64;

// HMAC-BLAKE2s with a 32-byte key.
bool hmac(const Key32& key, std::initializer_list<Span> data, Key32& out) {
  std::array<std::uint8_t, kBlockLen> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    // The key fills the first 32 bytes and zeros the rest, so bytes 32 to 63 of the pads are plain
    // 0x36 and 0x5c.
    std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  Key32 inner{};
  bool ok;
  {
    MdCtx md;
    // The inner hash is built by hand, as hash() takes a fixed list and cannot put ipad in front
    // of the caller's parts.
    ok = md.ctx && blake2s() && EVP_DigestInit_ex2(md.ctx, blake2s(), nullptr) == 1 &&
         EVP_DigestUpdate(md.ctx, ipad.data(), ipad.size()) == 1;
    for (Span p : data)
      if (ok && !p.empty()) ok = EVP_DigestUpdate(md.ctx, p.data(), p.size()) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(md.ctx, inner.data(), &len) == 1;
  }
  // The outer hash covers opad and the inner digest, and is skipped if the inner one failed.
  ok = ok && hash({opad, inner}, out);
  // The pads are the key combined with a constant and would give it away, so they are wiped on
  // failure as well.
  wipe(ipad.data(), ipad.size());
  wipe(opad.data(), opad.size());
  wipe(inner.data(), inner.size());
  return ok;
}

// HKDF with HMAC-BLAKE2s as Noise defines it: two or three outputs.
bool hkdf(const Key32& chaining_key, Span ikm, Key32& out1, Key32& out2, Key32* out3) {
  Key32 temp{};
  const std::uint8_t one = 1, two = 2, three = 3;
  // The first HMAC condenses the input into temp, which keys the others. Each later output covers
  // the one before it and a counter byte: out2 is the HMAC of out1 and 2. The chain stops at the
  // first failure and may leave some outputs set, so callers use them only when the result is
  // true.
  bool ok = hmac(chaining_key, {ikm}, temp) && hmac(temp, {Span(&one, 1)}, out1) &&
            hmac(temp, {out1, Span(&two, 1)}, out2) && (!out3 || hmac(temp, {out2, Span(&three, 1)}, *out3));
  wipe(temp.data(), temp.size());
  return ok;
}

// An X25519 key held by OpenSSL, which cleanses it when freed.
class EvpKey {
 public:
  EvpKey() = default;
  explicit EvpKey(EVP_PKEY* key) : key_(key) {}
  // The source is left null, so the key is freed once.
  EvpKey(EvpKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  EvpKey& operator=(EvpKey&& o) noexcept {
    // Without this test a self-move would free the key and then keep the dangling pointer.
    if (this != &o) {
      EVP_PKEY_free(key_);
      key_ = std::exchange(o.key_, nullptr);
    }
    return *this;
  }
  ~EvpKey() { EVP_PKEY_free(key_); }
  EVP_PKEY* get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Loads a raw private key and derives its public half into public_out, which counts only when the
// call succeeds.
std::expected<EvpKey, NoiseError> private_key(const Key32& raw, Key32& public_out) {
  EvpKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  std::size_t len = public_out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_out.data(), &len) != 1 ||
      len != public_out.size())
    return std::unexpected(handshake_error(openssl_reason("invalid X25519 private key")));
  return key;
}

// Makes a fresh ephemeral pair; the private half stays inside OpenSSL and only the public half is
// copied out.
std::expected<EvpKey, NoiseError> generate_key(Key32& public_out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return std::unexpected(handshake_error(openssl_reason("X25519 key generation failed")));
  EvpKey key(raw);
  std::size_t len = public_out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_out.data(), &len) != 1 || len != public_out.size())
    return std::unexpected(handshake_error(openssl_reason("X25519 key export failed")));
  return key;
}

bool dh(const EvpKey& local, const Key32& remote_public, Key32& out) {
  EvpKey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), remote_public.size()));
  // The import fails when OpenSSL rejects the peer's bytes; like every false from here, mix_dh
  // turns it into a handshake error.
  if (!peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(local.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer point), which ends the handshake.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

// The state both sides keep in step during the handshake: ck_, the chaining key from which new
// keys are derived; h_, the running hash of everything exchanged so far; and cipher_, which has no
// key until the first mix_key.
class SymmetricState {
 public:
  SymmetricState() = default;
  // Moving copies the two arrays; the source's copies are wiped when it is destroyed.
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  ~SymmetricState() {
    wipe(ck_.data(), ck_.size());
    wipe(h_.data(), h_.size());
  }

  bool initialize(std::string_view protocol_name) {
    // Noise's rule for the first hash: a name that fits is padded with zeros, a longer one is
    // hashed. "Noise_IK_25519_ChaChaPoly_BLAKE2s" has 33 characters, one more than a BLAKE2s
    // digest has bytes, and is hashed.
    if (protocol_name.size() <= kHashLen) {
      h_.fill(0);
      std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
    } else if (!hash(
                   {Span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size())},
                   h_)) {
      return false;
    }
    ck_ = h_;
    return true;
  }

  // Replaces h_ by the hash of h_ and the data, so the result depends on every earlier call and on
  // their order.
  bool mix_hash(Span data) { return hash({h_, data}, h_); }

  bool mix_key(Span ikm) {
    // The outputs go to locals first, so a failed derivation leaves ck_ and the cipher as they
    // were.
    Key32 ck{}, k{};
    bool ok = hkdf(ck_, ikm, ck, k, nullptr);
    if (ok) {
      ck_ = ck;
      // A new key also restarts the cipher's nonce at 0.
      cipher_.initialize_key(k);
    }
    wipe(ck.data(), ck.size());
    wipe(k.data(), k.size());
    return ok;
  }

  bool mix_key_and_hash(Span ikm) {
    Key32 ck{}, temp_h{}, k{};
    // Three outputs: the next chaining key, a value mixed into the hash so that h_ also depends on
    // the secret, and the cipher key.
    bool ok = hkdf(ck_, ikm, ck, temp_h, &k) && mix_hash(temp_h);
    if (ok) {
      ck_ = ck;
      cipher_.initialize_key(k);
    }
    wipe(ck.data(), ck.size());
    wipe(temp_h.data(), temp_h.size());
    wipe(k.data(), k.size());
    return ok;
  }

  bool has_key() const { return cipher_.has_key(); }

  // Appends the encrypted plaintext to out, with h_ as associated data, which ties it to all that
  // came before. While no key is set the bytes are appended unencrypted and without a tag.
  std::expected<void, NoiseError> encrypt_and_hash(Span plaintext, Bytes& out) {
    std::size_t at = out.size();
    // Must grow before the span below is taken, because resizing can move the buffer.
    out.resize(at + plaintext.size() + (has_key() ? kTagLen : 0));
    auto n = cipher_.encrypt_with_ad(h_, plaintext, std::span(out).subspan(at));
    if (!n) return std::unexpected(handshake_error(n.error().text));
    // The ciphertext with its tag is hashed, not the plaintext: those are the bytes the other side
    // also has.
    if (!mix_hash(std::span(out).subspan(at, *n))) return std::unexpected(handshake_error("BLAKE2s failed"));
    return {};
  }

  std::expected<Bytes, NoiseError> decrypt_and_hash(Span ciphertext) {
    // A ciphertext too short for a tag keeps its full size here, which avoids an underflow;
    // decrypt_with_ad then refuses it.
    Bytes plain(ciphertext.size() >= kTagLen && has_key() ? ciphertext.size() - kTagLen : ciphertext.size());
    auto n = cipher_.decrypt_with_ad(h_, ciphertext, plain);
    if (!n) return std::unexpected(handshake_error(n.error().text));
    // Follows the decryption, which needs h_ as it stood before this ciphertext, just as the
    // sender used it.
    if (!mix_hash(ciphertext)) return std::unexpected(handshake_error("BLAKE2s failed"));
    plain.resize(*n);
    return plain;
  }

  std::expected<std::pair<CipherState, CipherState>, NoiseError> split() {
    Key32 k1{}, k2{};
    // The input is empty: the two transport keys come from the chaining key alone.
    if (!hkdf(ck_, {}, k1, k2, nullptr)) return std::unexpected(handshake_error("BLAKE2s failed"));
    std::pair<CipherState, CipherState> out;
    out.first.initialize_key(k1);
    out.second.initialize_key(k2);
    wipe(k1.data(), k1.size());
    wipe(k2.data(), k2.size());
    return out;
  }

  const Key32& h() const { return h_; }

 private:
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
};

// The steps of a message. "e" and "s" send a public key; the pairs are Diffie-Hellman operations
// whose first letter names the initiator's key and second the responder's; "psk" mixes in the
// pre-shared key.
enum class Token : std::uint8_t { e, s, ee, es, se, ss, psk };

}  // namespace

// --- protocol names --------------------------------------------------------------------------------------

std::expected<Protocol, NoiseError> parse_protocol(std::string_view name) {
  constexpr std::string_view prefix = "Noise_";
  constexpr std::string_view suffix = "_25519_ChaChaPoly_BLAKE2s";
  // The length test keeps prefix and suffix from sharing their underscore:
  // "Noise_25519_ChaChaPoly_BLAKE2s" passes both other tests with 30 characters, but 31 are
  // needed, and the subtraction below would wrap around.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
    return std::unexpected(handshake_error("unsupported protocol name"));
  std::string_view pattern = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Position 0 means no pre-shared key; 1 and 2 name the message at whose end it is mixed in.
  Protocol p{std::string(name), 0};
  if (pattern == "IK") return p;
  if (pattern == "IKpsk1")
    p.psk_position = 1;
  else if (pattern == "IKpsk2")
    p.psk_position = 2;
  else
    return std::unexpected(handshake_error("unsupported handshake pattern"));
  return p;
}

// --- cipher state ----------------------------------------------------------------------------------------

CipherState::CipherState() = default;

CipherState::~CipherState() {
  wipe(key_.data(), key_.size());
}

// The nonce must travel with the key, since restarting it would use a nonce twice. ctx_mode_
// travels with ctx_, as it says what that context has loaded. The source is left without a key.
CipherState::CipherState(CipherState&& o) noexcept
    : key_(o.key_), has_key_(o.has_key_), nonce_(o.nonce_), ctx_mode_(o.ctx_mode_), ctx_(std::move(o.ctx_)) {
  wipe(o.key_.data(), o.key_.size());
  o.has_key_ = false;
  o.ctx_mode_ = 0;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    key_ = o.key_;
    has_key_ = o.has_key_;
    nonce_ = o.nonce_;
    ctx_mode_ = o.ctx_mode_;
    ctx_ = std::move(o.ctx_);
    wipe(o.key_.data(), o.key_.size());
    o.has_key_ = false;
    o.ctx_mode_ = 0;
  }
  return *this;
}

void CipherState::initialize_key(const Key32& key) {
  key_ = key;
  has_key_ = true;
  // Starting at 0 is sound only because the key is new: one key and nonce pair must not encrypt
  // two messages.
  nonce_ = 0;
  // Makes start() load the new key; an existing context would otherwise go on with the old one.
  ctx_mode_ = 0;
}

// Readies the context for one message: mode 1 encrypts and 2 decrypts, while ctx_mode_ 0 means no
// key is loaded. The context is created on first use.
bool CipherState::start(int mode, const std::uint8_t* iv) {
  if (!ctx_) ctx_ = std::make_unique<detail::CipherContext>();
  if (!ctx_->ctx || !chachapoly()) return false;
  int enc = mode == 1 ? 1 : 0;
  // Same key and direction as the last message: only the nonce changes.
  bool ok = ctx_mode_ == mode
                ? EVP_CipherInit_ex2(ctx_->ctx, nullptr, nullptr, iv, enc, nullptr) == 1
                : EVP_CipherInit_ex2(ctx_->ctx, chachapoly(), key_.data(), iv, enc, nullptr) == 1;
  // After a failure the context's contents are unknown, so the next call loads cipher and key
  // again.
  ctx_mode_ = ok ? mode : 0;
  return ok;
}

namespace {
// 32 zero bits, then the counter little-endian.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  // Counter 1 gives four zero bytes, then 01, then seven more zero bytes.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}
}  // namespace

std::expected<std::size_t, NoiseError> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                    std::span<const std::uint8_t> plaintext,
                                                                    std::span<std::uint8_t> out) {
  // Without a key Noise passes the text through unchanged, with no tag and no nonce used. memmove
  // allows the two buffers to overlap.
  if (!has_key_) {
    if (out.size() < plaintext.size()) return std::unexpected(transport_error("output buffer too small"));
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  // The last nonce value is reserved by the protocol.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(transport_error("nonce exhausted"));
  // The tag follows the ciphertext directly, so the output is 16 bytes longer than the plaintext.
  if (out.size() < plaintext.size() + kTagLen)
    return std::unexpected(transport_error("output buffer too small"));
  // OpenSSL takes lengths as int, and the casts below would overflow beyond this.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64))
    return std::unexpected(transport_error("message too long"));
  auto iv = nonce_bytes(nonce_);
  if (!start(1, iv.data())) return std::unexpected(transport_error(openssl_reason("encryption failed")));
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int len = 0, total = 0;
  // A null output marks the bytes as associated data: authenticated but not part of the result.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return std::unexpected(transport_error(openssl_reason("encryption failed")));
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return std::unexpected(transport_error(openssl_reason("encryption failed")));
    total = len;
  }
  if (EVP_EncryptFinal_ex(c, out.data() + total, &len) != 1)
    return std::unexpected(transport_error(openssl_reason("encryption failed")));
  total += len;
  // The tag exists only after the final call, which for this cipher adds no bytes of its own.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), out.data() + total) != 1)
    return std::unexpected(transport_error(openssl_reason("encryption failed")));
  // Advanced after complete success only, so the counter equals the number of messages sealed
  // under this key, and the peer's counter can follow it.
  ++nonce_;
  return static_cast<std::size_t>(total) + kTagLen;
}

std::expected<std::size_t, NoiseError> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                    std::span<const std::uint8_t> ciphertext,
                                                                    std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return std::unexpected(transport_error("output buffer too small"));
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  // The same limit as in encrypt_with_ad, so both directions end at the same count.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(transport_error("nonce exhausted"));
  // Must precede the subtraction, which would wrap around for a shorter message.
  if (ciphertext.size() < kTagLen) return std::unexpected(transport_error("message shorter than its tag"));
  std::size_t body = ciphertext.size() - kTagLen;
  if (out.size() < body) return std::unexpected(transport_error("output buffer too small"));
  if (body > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64))
    return std::unexpected(transport_error("message too long"));
  auto iv = nonce_bytes(nonce_);
  if (!start(2, iv.data())) return std::unexpected(transport_error(openssl_reason("decryption failed")));
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int len = 0, total = 0;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return std::unexpected(transport_error(openssl_reason("decryption failed")));
  if (body > 0) {
    // Writes plaintext before the tag has been checked, so out must not be read until the call has
    // succeeded.
    if (EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1)
      return std::unexpected(transport_error(openssl_reason("decryption failed")));
    total = len;
  }
  // The control call takes a non-const pointer although setting the tag only reads from it.
  auto* tag = const_cast<std::uint8_t*>(ciphertext.data() + body);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1 ||
      EVP_DecryptFinal_ex(c, out.data() + total, &len) != 1) {
    // Nothing of an unauthenticated message may be used.
    wipe(out.data(), body);
    // A failed tag is an ordinary outcome; its queued error would otherwise show up as the reason
    // of some later failure.
    ERR_clear_error();
    ctx_mode_ = 0;
    return std::unexpected(transport_error("decryption failed: message authentication failed"));
  }
  // A refused message leaves the counter alone, so the genuine message with this number can still
  // be decrypted.
  ++nonce_;
  return static_cast<std::size_t>(total + len);
}

// --- transport -------------------------------------------------------------------------------------------

std::expected<std::size_t, NoiseError> TransportState::encrypt_into(std::span<const std::uint8_t> plaintext,
                                                                    std::span<std::uint8_t> out) {
  // The limit of 65519 is the largest message, 65535, less the 16-byte tag.
  if (plaintext.size() > kMaxPlaintextLen)
    return std::unexpected(transport_error("message of " + std::to_string(plaintext.size()) +
                                           " bytes exceeds the limit of 65519"));
  // Transport messages carry no associated data; their order is protected by the counter alone.
  return send_.encrypt_with_ad({}, plaintext, out);
}

std::expected<Bytes, NoiseError> TransportState::encrypt(std::span<const std::uint8_t> plaintext) {
  Bytes out(plaintext.size() + kTagLen);
  auto n = encrypt_into(plaintext, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// The counter is not sent but kept on both sides, so messages must arrive complete and in order: a
// lost or repeated one fails authentication.
std::expected<Bytes, NoiseError> TransportState::decrypt(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessageLen)
    return std::unexpected(transport_error("message of " + std::to_string(message.size()) +
                                           " bytes exceeds the limit of 65535"));
  // A message shorter than a tag gets an empty buffer and is refused by decrypt_with_ad.
  Bytes out(message.size() >= kTagLen ? message.size() - kTagLen : 0);
  auto n = receive_.decrypt_with_ad({}, message, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// --- handshake -------------------------------------------------------------------------------------------

struct HandshakeState::Impl {
  // All state of one handshake: s and e are this side's static and ephemeral keys, rs and re the
  // peer's public ones. The EvpKeys and the symmetric state clean up after themselves; the raw
  // secrets are wiped in the destructor.
  Role role = Role::initiator;
  int psk_position = 0;
  SymmetricState symmetric;
  EvpKey s;
  Key32 s_public{};
  EvpKey e;
  Key32 e_public{};
  // Known to the initiator from the start; the responder learns it from the first message.
  std::optional<Key32> rs;
  std::optional<Key32> re;
  std::optional<Key32> psk;
  // When set, write() uses this private key in place of a generated one, which makes the handshake
  // repeatable.
  std::optional<Key32> fixed_e;
  std::size_t next_message = 0;  // 0, 1, or 2 when finished
  // Set once a message breaks off midway; the handshake then refuses all further messages.
  bool failed = false;

  ~Impl() {
    if (psk) wipe(psk->data(), psk->size());
    if (fixed_e) wipe(fixed_e->data(), fixed_e->size());
  }

  // The steps of IK in order, counted from message 0. A pre-shared key comes last in its message:
  // position 1 ends message 0, position 2 ends message 1.
  std::vector<Token> tokens(std::size_t message) const {
    if (message == 0) {
      std::vector<Token> t{Token::e, Token::es, Token::s, Token::ss};
      if (psk_position == 1) t.push_back(Token::psk);
      return t;
    }
    std::vector<Token> t{Token::e, Token::ee, Token::se};
    if (psk_position == 2) t.push_back(Token::psk);
    return t;
  }

  // The initiator writes message 0 and the responder message 1: for the responder, message 1
  // compares false with false, which is true.
  bool writes(std::size_t message) const { return (message == 0) == (role == Role::initiator); }

  std::expected<void, NoiseError> mix_dh(const EvpKey& local, const std::optional<Key32>& remote) {
    // Both are empty until their token has been handled, so this also guards the order of the
    // token list.
    if (!local || !remote) return std::unexpected(handshake_error("missing key for DH"));
    Key32 shared{};
    bool ok = dh(local, *remote, shared);
    ok = ok && symmetric.mix_key(shared);
    wipe(shared.data(), shared.size());
    if (!ok) return std::unexpected(handshake_error(openssl_reason("X25519 DH failed")));
    return {};
  }

  // Picks the local private and the remote public key so that both ends compute the same secret:
  // for "es" the initiator uses its ephemeral key with the peer's static one, the responder its
  // static key with the peer's ephemeral one.
  std::expected<void, NoiseError> dh_token(Token t) {
    bool initiator = role == Role::initiator;
    switch (t) {
      case Token::ee: return mix_dh(e, re);
      case Token::es: return initiator ? mix_dh(e, rs) : mix_dh(s, re);
      case Token::se: return initiator ? mix_dh(s, re) : mix_dh(e, rs);
      case Token::ss: return mix_dh(s, rs);
      // The "e", "s" and "psk" tokens are handled by write() and read() themselves.
      default: return {};
    }
  }

  std::expected<void, NoiseError> mix_psk() {
    if (!psk) return std::unexpected(handshake_error("pre-shared key missing"));
    if (!symmetric.mix_key_and_hash(*psk)) return std::unexpected(handshake_error("BLAKE2s failed"));
    return {};
  }

  // Builds the next message: one step per token, then the payload. An error can leave the
  // symmetric state partly advanced, so the caller marks the handshake as failed.
  std::expected<Bytes, NoiseError> write(Span payload) {
    Bytes out;
    // Covers the longer first message: 32 bytes of ephemeral key, 48 of encrypted static key, then
    // the payload and its tag.
    out.reserve(96 + payload.size() + kTagLen);
    for (Token t : tokens(next_message)) {
      switch (t) {
        case Token::e: {
          std::expected<EvpKey, NoiseError> key =
              fixed_e ? private_key(*fixed_e, e_public) : generate_key(e_public);
          if (!key) return std::unexpected(key.error());
          e = std::move(*key);
          out.insert(out.end(), e_public.begin(), e_public.end());
          // With a pre-shared key pattern Noise also mixes the ephemeral key into the chaining
          // key, so that keys derived from the fixed secret differ in each handshake. read() must
          // do the same in the same order.
          if (!symmetric.mix_hash(e_public) || (psk_position != 0 && !symmetric.mix_key(e_public)))
            return std::unexpected(handshake_error("BLAKE2s failed"));
          break;
        }
        case Token::s: {
          // The "es" step before it has already set a key, so the static key travels encrypted, as
          // 48 bytes.
          auto r = symmetric.encrypt_and_hash(s_public, out);
          if (!r) return std::unexpected(r.error());
          break;
        }
        case Token::psk: {
          auto r = mix_psk();
          if (!r) return std::unexpected(r.error());
          break;
        }
        default: {
          auto r = dh_token(t);
          if (!r) return std::unexpected(r.error());
        }
      }
    }
    // The payload comes last and so depends on all the message's steps. An empty one still adds a
    // 16-byte tag, which lets the peer verify them.
    auto r = symmetric.encrypt_and_hash(payload, out);
    if (!r) return std::unexpected(r.error());
    // write_message limits the payload alone; this counts the keys and tags as well.
    if (out.size() > kMaxMessageLen) return std::unexpected(handshake_error("handshake message too long"));
    return out;
  }

  // Mirrors write() token by token. `message` is cut from the front as parts are consumed, and
  // what remains at the end is the payload.
  std::expected<Bytes, NoiseError> read(Span message) {
    for (Token t : tokens(next_message)) {
      switch (t) {
        case Token::e: {
          if (message.size() < kKeyLen)
            return std::unexpected(handshake_error("handshake message too short"));
          Key32 key{};
          std::memcpy(key.data(), message.data(), kKeyLen);
          re = key;
          message = message.subspan(kKeyLen);
          if (!symmetric.mix_hash(key) || (psk_position != 0 && !symmetric.mix_key(key)))
            return std::unexpected(handshake_error("BLAKE2s failed"));
          break;
        }
        case Token::s: {
          // 48 bytes when a key is set, 32 otherwise; the decrypted result is then exactly one key
          // long.
          std::size_t len = kKeyLen + (symmetric.has_key() ? kTagLen : 0);
          if (message.size() < len) return std::unexpected(handshake_error("handshake message too short"));
          auto plain = symmetric.decrypt_and_hash(message.first(len));
          if (!plain) return std::unexpected(plain.error());
          Key32 key{};
          std::memcpy(key.data(), plain->data(), kKeyLen);
          rs = key;
          message = message.subspan(len);
          break;
        }
        case Token::psk: {
          auto r = mix_psk();
          if (!r) return std::unexpected(r.error());
          break;
        }
        default: {
          auto r = dh_token(t);
          if (!r) return std::unexpected(r.error());
        }
      }
    }
    // Gives a clearer error than the decryption would for a remainder that cannot hold a tag.
    if (symmetric.has_key() && message.size() < kTagLen)
      return std::unexpected(handshake_error("handshake message too short"));
    return symmetric.decrypt_and_hash(message);
  }
};

HandshakeState::HandshakeState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
HandshakeState::~HandshakeState() = default;
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;

std::expected<HandshakeState, NoiseError> HandshakeState::create(std::string_view protocol_name, Role role,
                                                                 const Key32& local_private,
                                                                 const HandshakeOptions& options) {
  // An unknown protocol name, a missing key or an invalid private key is reported here, before any
  // message exists.
  auto protocol = parse_protocol(protocol_name);
  if (!protocol) return std::unexpected(protocol.error());
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->psk_position = protocol->psk_position;
  // For plain IK a given pre-shared key is ignored; for the other two patterns it is required.
  if (impl->psk_position != 0) {
    if (!options.psk) return std::unexpected(handshake_error("pre-shared key missing"));
    impl->psk = options.psk;
  }
  auto s = private_key(local_private, impl->s_public);
  if (!s) return std::unexpected(s.error());
  impl->s = std::move(*s);
  impl->fixed_e = options.ephemeral_private;

  // Both sides must pass the same prologue, since it enters the hash before everything else; a
  // difference shows when the first encrypted part fails to decrypt.
  if (!impl->symmetric.initialize(protocol->name) || !impl->symmetric.mix_hash(options.prologue))
    return std::unexpected(handshake_error("BLAKE2s failed"));
  // IK's pre-message "<- s": both sides hash the responder's static key.
  if (role == Role::initiator) {
    if (!options.remote_static) return std::unexpected(handshake_error("remote static key missing"));
    impl->rs = options.remote_static;
    if (!impl->symmetric.mix_hash(*impl->rs)) return std::unexpected(handshake_error("BLAKE2s failed"));
  } else if (!impl->symmetric.mix_hash(impl->s_public)) {
    return std::unexpected(handshake_error("BLAKE2s failed"));
  }
  return HandshakeState(std::move(impl));
}

// A call out of turn or with too long a payload is refused before anything changes, and the
// handshake can go on; an error while the message is built ends it.
std::expected<Bytes, NoiseError> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
  if (!impl_ || impl_->failed) return std::unexpected(handshake_error("handshake already failed"));
  if (impl_->next_message >= 2) return std::unexpected(handshake_error("handshake already finished"));
  if (!impl_->writes(impl_->next_message))
    return std::unexpected(handshake_error("not this side's turn to write"));
  if (payload.size() > kMaxMessageLen) return std::unexpected(handshake_error("handshake message too long"));
  auto out = impl_->write(payload);
  if (!out) {
    impl_->failed = true;
    return out;
  }
  ++impl_->next_message;
  return out;
}

// Returns the peer's payload. Unlike in write_message, an oversized message ends the handshake, as
// does any message that fails to parse or authenticate.
std::expected<Bytes, NoiseError> HandshakeState::read_message(std::span<const std::uint8_t> message) {
  if (!impl_ || impl_->failed) return std::unexpected(handshake_error("handshake already failed"));
  if (impl_->next_message >= 2) return std::unexpected(handshake_error("handshake already finished"));
  if (impl_->writes(impl_->next_message))
    return std::unexpected(handshake_error("not this side's turn to read"));
  if (message.size() > kMaxMessageLen) {
    impl_->failed = true;
    return std::unexpected(handshake_error("handshake message too long"));
  }
  auto payload = impl_->read(message);
  if (!payload) {
    impl_->failed = true;
    return payload;
  }
  // Moves on only after the whole message, payload included, has been accepted.
  ++impl_->next_message;
  return payload;
}

bool HandshakeState::is_finished() const {
  return impl_ && !impl_->failed && impl_->next_message >= 2;
}

bool HandshakeState::is_my_turn() const {
  return impl_ && !impl_->failed && impl_->next_message < 2 && impl_->writes(impl_->next_message);
}

// Without state, after a move or into_transport, this gives initiator.
Role HandshakeState::role() const {
  return impl_ ? impl_->role : Role::initiator;
}

// The responder's value is set partway through the first message, before the "ss" step and the
// payload are checked, so rely on it only after read_message has succeeded.
std::optional<Key32> HandshakeState::remote_static() const {
  return impl_ ? impl_->rs : std::nullopt;
}

// Still changes with every message, so both sides agree on it only once the handshake has
// finished. Read it before into_transport, which releases the state; after that the result is all
// zeros.
Key32 HandshakeState::handshake_hash() const {
  return impl_ ? impl_->symmetric.h() : Key32{};
}

// Consumes the handshake. An unfinished or failed one is refused.
std::expected<TransportState, NoiseError> HandshakeState::into_transport() && {
  if (!is_finished()) return std::unexpected(handshake_error("handshake not finished"));
  auto pair = impl_->symmetric.split();
  if (!pair) return std::unexpected(pair.error());
  // Copied out before the reset, which destroys the state and wipes its secrets.
  Role role = impl_->role;
  impl_.reset();
  // The initiator sends with the first key, the responder with the second.
  if (role == Role::initiator) return TransportState(std::move(pair->first), std::move(pair->second));
  return TransportState(std::move(pair->second), std::move(pair->first));
}

}  // namespace quorva::crypto::noise
