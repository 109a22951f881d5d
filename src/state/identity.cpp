/*
 * Loads the two identity values from the secret store or makes new ones. Both loaders branch the
 * same way: a failed read returns a fresh value without writing, a well-formed entry is returned
 * as stored, and any other case generates a value and puts it in the store. A failed put is only
 * logged, so the caller still gets a usable value, but the next start will not find it.
 */
#include "state/identity.hpp"

#include <algorithm>
#include <array>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/log.hpp"

namespace quorva::state {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::state";

bool is_hex(std::uint8_t c) { return crypto::hex::is_digit(static_cast<char>(c)); }

crypto::StaticKeypair generate_keypair() {
  auto pair = crypto::StaticKeypair::generate();
  // The dereference below relies on fatal() not returning.
  if (!pair) diagnostics::fatal("noise static key generation cannot fail at start-up: " + pair.error().display());
  return *pair;
}

// Six random bytes become 12 hexadecimal digits, the exact length the loader accepts; another
// count would make it reject its own stored suffix at the next start.
std::string random_suffix() {
  const auto bytes = crypto::random::bytes<6>();
  if (!bytes) diagnostics::fatal("OS random source failed");
  return crypto::hex::encode(*bytes);
}

}  // namespace

crypto::StaticKeypair load_or_create_static(storage::SecretStore& store) {
  auto stored = store.get(kNoiseStaticKey);
  if (!stored) {
    log::warn(kTarget, "secret store unavailable; using a temporary noise static keypair for this run",
              {{"error", stored.error().message()}});
    return generate_keypair();
  }
  // The outer result tells whether the read worked, the inner optional whether an entry exists; an
  // absent one falls through to generation.
  if (*stored) {
    auto& bytes = **stored;
    if (bytes.size() == 64) {
      crypto::Key32 pub{};
      crypto::Key32 priv{};
      std::copy_n(bytes.begin(), 32, pub.begin());
      std::copy_n(bytes.begin() + 32, 32, priv.begin());
      crypto::wipe(bytes.data(), bytes.size());
      crypto::StaticKeypair pair(pub, priv);
      // Wiped only after the constructor has read it.
      crypto::wipe(priv.data(), priv.size());
      log::info(kTarget, "loaded existing noise static keypair");
      return pair;
    }
    log::warn(kTarget, "stored noise key has unexpected length; regenerating", {{"len", bytes.size()}});
    crypto::wipe(bytes.data(), bytes.size());
  }
  auto pair = generate_keypair();
  std::array<std::uint8_t, 64> buffer{};
  std::copy(pair.public_key.begin(), pair.public_key.end(), buffer.begin());
  std::copy(pair.private_key.begin(), pair.private_key.end(), buffer.begin() + 32);
  if (auto put = store.put(kNoiseStaticKey, buffer); !put)
    log::warn(kTarget, "failed to persist noise static keypair", {{"error", put.error().message()}});
  else
    log::info(kTarget, "generated and stored fresh noise static keypair");
  // Reached whether or not the put succeeded, because the buffer holds another copy of the private
  // key.
  crypto::wipe(buffer.data(), buffer.size());
  return pair;
}

std::string load_or_create_mdns_suffix(storage::SecretStore& store) {
  auto stored = store.get(kMdnsSuffixKey);
  if (!stored) {
    log::warn(kTarget, "secret store unavailable; using a temporary mdns instance suffix for this run",
              {{"error", stored.error().message()}});
    return random_suffix();
  }
  if (*stored) {
    const auto& bytes = **stored;
    // Length and digits must both fit: 12 letters "z" fall through and are replaced.
    if (bytes.size() == 12 && std::all_of(bytes.begin(), bytes.end(), is_hex)) {
      log::info(kTarget, "loaded existing mdns instance suffix", {{"len", bytes.size()}});
      return std::string(storage::as_text(bytes));
    }
    log::warn(kTarget, "stored mdns suffix has unexpected shape; regenerating");
  }
  auto suffix = random_suffix();
  if (auto put = store.put_text(kMdnsSuffixKey, suffix); !put)
    log::warn(kTarget, "failed to persist mdns instance suffix", {{"error", put.error().message()}});
  else
    log::info(kTarget, "generated fresh mdns instance suffix");
  return suffix;
}

}  // namespace quorva::state
