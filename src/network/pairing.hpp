#pragma once
// Pairing a phone: the QR payload with the desktop's keys and a one-time pre-shared key, the pairing it
// leaves pending, and the responder side of one handshake for pairing outside a bridge connection.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/noise.hpp"
#include "crypto/static_keypair.hpp"

namespace quorva::network::pairing {

inline constexpr std::uint32_t kPairingTtlSeconds = 60;

struct PairingError {
  enum class Kind : std::uint8_t { expired, malformed, crypto, handshake };
  Kind kind = Kind::crypto;
  std::string text;  // crypto and handshake

  static PairingError crypto(std::string text) { return {Kind::crypto, std::move(text)}; }
  static PairingError handshake(std::string text) { return {Kind::handshake, std::move(text)}; }
  // Handshake with the Noise error's whole display text.
  static PairingError from(const crypto::NoiseError& e) { return handshake(e.display()); }

  // "QR payload expired", "QR payload is malformed", "crypto error: ...", "handshake failed: ..."
  std::string display() const;
  std::string_view code() const;  // "expired", "malformed", "crypto", "handshake"
};

// The JSON inside the QR code, members in this order; "lan_host" is left out when no address was found.
struct PairingQrPayload {
  std::uint32_t version = 1;
  std::string noise_static_pub;     // standard Base64, 44 characters
  std::string noise_ephemeral_pub;  // of a key pair made for this payload only
  std::string psk_b64;              // the one-time pre-shared key
  std::uint64_t expires_at_unix = 0;
  std::string fingerprint;
  std::optional<std::string> lan_host;
  std::uint16_t port = 0;

  ~PairingQrPayload();
  PairingQrPayload() = default;
  PairingQrPayload(const PairingQrPayload&) = default;
  PairingQrPayload& operator=(const PairingQrPayload&) = default;

  nlohmann::ordered_json to_json() const;
};

// The pairing offered by the QR code now on screen. The one-time key is wiped when it goes away.
struct PendingPairing {
  std::string bundle;  // the QR text
  std::array<std::uint8_t, 32> psk{};
  crypto::StaticKeypair ephemeral;
  std::uint64_t expires_at_unix = 0;

  PendingPairing() = default;
  PendingPairing(const PendingPairing&) = default;
  PendingPairing& operator=(const PendingPairing&) = default;
  PendingPairing(PendingPairing&&) = default;
  PendingPairing& operator=(PendingPairing&&) = default;
  ~PendingPairing();
};

// What generate_pairing_payload returns. The window gets to_json(); the secret part stays with the pending
// pairing.
struct PairingBundle {
  std::string payload;  // URL-safe Base64 without padding of the payload JSON
  std::uint64_t expires_at_unix = 0;
  std::uint32_t ttl_seconds = kPairingTtlSeconds;
  std::string fingerprint;
  crypto::Key32 psk{};
  crypto::StaticKeypair ephemeral;

  PairingBundle() = default;
  PairingBundle(const PairingBundle&) = default;
  PairingBundle& operator=(const PairingBundle&) = default;
  ~PairingBundle();

  // {"payload", "expires_at_unix", "ttl_seconds", "fingerprint"}
  nlohmann::ordered_json to_json() const;
  PendingPairing pending() const;
};

// A payload valid for 60 seconds from now, with a fresh one-time key and a fresh key pair.
std::expected<PairingBundle, PairingError> generate_pairing_payload(const crypto::Key32& static_public,
                                                                    std::uint16_t port,
                                                                    std::optional<std::string> lan_host);
// The same at a given Unix time.
std::expected<PairingBundle, PairingError> generate_pairing_payload_at(const crypto::Key32& static_public,
                                                                       std::uint16_t port,
                                                                       std::optional<std::string> lan_host,
                                                                       std::uint64_t now_unix);

struct ResponderHandshakeOutcome {
  crypto::noise::TransportState transport;
  crypto::noise::Bytes response;   // the responder's handshake message for the phone
  crypto::Key32 remote_static{};   // the phone's static public key
  crypto::Key32 long_lived_psk{};  // the phone's per-device key

  ~ResponderHandshakeOutcome();
  ResponderHandshakeOutcome(crypto::noise::TransportState t, crypto::noise::Bytes r, const crypto::Key32& rs,
                            const crypto::Key32& psk)
      : transport(std::move(t)), response(std::move(r)), remote_static(rs), long_lived_psk(psk) {}
  ResponderHandshakeOutcome(ResponderHandshakeOutcome&&) = default;
};

// The responder side of one bridge handshake on the phone's first message: reply, transport and the
// per-device key. A message made for another desktop key, or damaged, fails with Handshake and nothing is
// derived. A phone that used another pre-shared key cannot be told apart here (the key enters only the
// reply): it fails on the reply, and the keys derived on the two sides differ.
std::expected<ResponderHandshakeOutcome, PairingError> complete_responder_handshake(
    const crypto::Key32& static_private, const crypto::Key32& psk,
    std::span<const std::uint8_t> initiator_message);

// The phone's static key from a responder that has read the phone's first message.
std::expected<crypto::Key32, PairingError> remote_static_from_responder(
    const crypto::noise::HandshakeState& responder);

}  // namespace quorva::network::pairing
