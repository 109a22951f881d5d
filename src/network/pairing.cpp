/*
 * Builds the QR payload that offers a pairing and runs the responder side of a single handshake. A
 * bundle gets a fresh key pair and a random pre-shared key; it keeps them in binary form for
 * pending(), while the public keys and the pre-shared key also go, as Base64, into a JSON text
 * that is encoded once more to become the QR text. The handshake part reads the phone's message,
 * writes the reply and derives the per-device key from the finished handshake hash. The
 * destructors here wipe the pre-shared and per-device keys they own, and working copies in plain
 * locals are wiped by hand.
 */
#include "network/pairing.hpp"

#include <chrono>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/random.hpp"
#include "crypto/responder.hpp"

namespace quorva::network::pairing {
namespace {

// The wipe must come before clear(): afterwards size() is zero, so no byte would be overwritten,
// and the old text would remain in the string's buffer.
void wipe_string(std::string& s) {
  crypto::wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string PairingError::display() const {
  switch (kind) {
    case Kind::expired: return "QR payload expired";
    case Kind::malformed: return "QR payload is malformed";
    case Kind::crypto: return "crypto error: " + text;
    case Kind::handshake: return "handshake failed: " + text;
  }
  // Reached when kind holds a value outside the enumerators. code() falls back to the same kind,
  // so text and code agree.
  return "crypto error: " + text;
}

std::string_view PairingError::code() const {
  switch (kind) {
    case Kind::expired: return "expired";
    case Kind::malformed: return "malformed";
    case Kind::crypto: return "crypto";
    case Kind::handshake: return "handshake";
  }
  return "crypto";
}

PairingQrPayload::~PairingQrPayload() {
  wipe_string(psk_b64);
}

nlohmann::ordered_json PairingQrPayload::to_json() const {
  // ordered_json writes members in the order they are inserted; plain nlohmann::json would sort
  // them by name. Moving a line below therefore changes the QR text.
  nlohmann::ordered_json j;
  j["version"] = version;
  j["noise_static_pub"] = noise_static_pub;
  j["noise_ephemeral_pub"] = noise_ephemeral_pub;
  j["psk_b64"] = psk_b64;
  j["expires_at_unix"] = expires_at_unix;
  j["fingerprint"] = fingerprint;
  if (lan_host) j["lan_host"] = *lan_host;
  j["port"] = port;
  return j;
}

PendingPairing::~PendingPairing() {
  crypto::wipe(psk.data(), psk.size());
}

PairingBundle::~PairingBundle() {
  crypto::wipe(psk.data(), psk.size());
}

nlohmann::ordered_json PairingBundle::to_json() const {
  nlohmann::ordered_json j;
  j["payload"] = payload;
  j["expires_at_unix"] = expires_at_unix;
  j["ttl_seconds"] = ttl_seconds;
  j["fingerprint"] = fingerprint;
  return j;
}

// Copies the secrets rather than taking them over, so the bundle stays whole and each of the two
// objects wipes its own pre-shared key when it is destroyed.
PendingPairing PairingBundle::pending() const {
  PendingPairing p;
  p.bundle = payload;
  p.psk = psk;
  p.ephemeral = ephemeral;
  p.expires_at_unix = expires_at_unix;
  return p;
}

std::expected<PairingBundle, PairingError> generate_pairing_payload(const crypto::Key32& static_public,
                                                                    std::uint16_t port,
                                                                    std::optional<std::string> lan_host) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Without this check the cast to unsigned below would turn a negative count into a huge time,
  // and the expiry with it.
  if (since_epoch.count() < 0)
    return std::unexpected(PairingError::crypto("system clock is before the UNIX epoch"));
  auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  return generate_pairing_payload_at(static_public, port, std::move(lan_host), now);
}

std::expected<PairingBundle, PairingError> generate_pairing_payload_at(const crypto::Key32& static_public,
                                                                       std::uint16_t port,
                                                                       std::optional<std::string> lan_host,
                                                                       std::uint64_t now_unix) {
  // The bundle's own copies are wiped by its destructor on every path out.
  PairingBundle bundle;
  auto fresh = crypto::StaticKeypair::generate();
  if (!fresh) return std::unexpected(PairingError::crypto(fresh.error().display()));
  bundle.ephemeral = *fresh;
  if (!crypto::random::fill(bundle.psk)) {
    return std::unexpected(PairingError::crypto("random source failed"));
  }
  // With now_unix 1000 the expiry is 1060. The same number goes into the QR payload, so phone and
  // desktop judge by one deadline.
  bundle.expires_at_unix = now_unix + kPairingTtlSeconds;
  // Taken from the long-term static key, not from the key pair made above, so a new QR code alone
  // does not change it.
  bundle.fingerprint = crypto::fingerprint(static_public);

  PairingQrPayload qr;
  qr.noise_static_pub = crypto::base64::encode(static_public);
  qr.noise_ephemeral_pub = crypto::base64::encode(bundle.ephemeral.public_key);
  qr.psk_b64 = crypto::base64::encode(bundle.psk);
  qr.expires_at_unix = bundle.expires_at_unix;
  qr.fingerprint = bundle.fingerprint;
  qr.lan_host = std::move(lan_host);
  qr.port = port;

  std::string json;
  try {
    json = qr.to_json().dump();
  } catch (const nlohmann::json::exception& e) {
    // A LAN host text that is not UTF-8.
    return std::unexpected(PairingError::crypto(e.what()));
  }
  bundle.payload = crypto::base64::encode_url(json);
  // This text contains the pre-shared key in Base64, and std::string frees its buffer without
  // overwriting it.
  wipe_string(json);
  // PairingBundle declares copies and a destructor but no move, so the result receives a copy and
  // the local's key is wiped on the way out.
  return bundle;
}

std::expected<crypto::Key32, PairingError> remote_static_from_responder(
    const crypto::noise::HandshakeState& responder) {
  auto rs = responder.remote_static();
  if (!rs) return std::unexpected(PairingError::handshake("noise responder produced no remote static"));
  return *rs;
}

ResponderHandshakeOutcome::~ResponderHandshakeOutcome() {
  crypto::wipe(long_lived_psk.data(), long_lived_psk.size());
}

std::expected<ResponderHandshakeOutcome, PairingError> complete_responder_handshake(
    const crypto::Key32& static_private, const crypto::Key32& psk,
    std::span<const std::uint8_t> initiator_message) {
  auto hs = crypto::build_responder(static_private, psk);
  if (!hs) return std::unexpected(PairingError::from(hs.error()));
  auto payload = hs->read_message(initiator_message);
  if (!payload) return std::unexpected(PairingError::from(payload.error()));
  auto remote = remote_static_from_responder(*hs);
  if (!remote) return std::unexpected(remote.error());
  auto response = hs->write_message({});
  if (!response) return std::unexpected(PairingError::from(response.error()));
  // Taken after write_message, because Noise mixes the reply into the hash as well, and before
  // into_transport, which moves the handshake state away.
  crypto::Key32 hash = hs->handshake_hash();
  auto transport = std::move(*hs).into_transport();
  if (!transport) return std::unexpected(PairingError::from(transport.error()));
  crypto::Key32 device_key = crypto::derive_device_key(hash);
  ResponderHandshakeOutcome out(std::move(*transport), std::move(*response), *remote, device_key);
  // The outcome has its own copy of the key by now; this local array has no destructor that would
  // wipe it.
  crypto::wipe(device_key.data(), device_key.size());
  return out;
}

}  // namespace quorva::network::pairing
