#pragma once
// The pairing responder: which key a connecting phone is using. It gathers the keys that could be in use
// (the one-time key of the QR code on screen, then each paired phone's long-lived key), runs one Noise
// responder attempt per key, and picks the winner by fixed rules.
//
// With IKpsk2 the pre-shared key enters only the responder's reply, so every attempt on a well-formed first
// message succeeds: the key is chosen by the phone's static key, and only the phone's first transport
// frame proves it holds the key. The connection task therefore treats every admission as provisional until
// that frame decrypts. A first message has no freshness (anyone may replay one), so the choice depends only
// on the message and the stored rows, never on how an earlier connection of the same key ended.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/noise.hpp"
#include "crypto/static_keypair.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge_runtime_context.hpp"
#include "network/pairing.hpp"
#include "storage/secret_store.hpp"

namespace quorva::network::bridge::handlers::pairing::handshake {

// Only this many paired phones are tried per connection (each attempt costs a full set of X25519 steps).
inline constexpr std::size_t kMaxPairedCandidates = 64;
// A QR code counts as just used for this many seconds after its use.
inline constexpr std::uint64_t kQrRecentSeconds = 61;

// One key a connection may be using: the QR code's (no device id) or a paired phone's.
struct PskCandidate {
  std::optional<std::string> device_id;
  std::string fingerprint;  // the stored row's; may be empty for old rows
  std::uint32_t fingerprint_version = 0;
  crypto::Key32 psk{};

  PskCandidate() = default;
  PskCandidate(const PskCandidate&) = default;
  PskCandidate& operator=(const PskCandidate&) = default;
  ~PskCandidate();
};

// The QR pairing a phone took for itself once it proved the one-time key: the pending pairing it removed and
// the consumption stamp it wrote, kept so a pairing that does not complete can be put back.
struct QrClaim {
  network::pairing::PendingPairing pairing;
  std::optional<std::uint64_t> consumed_before;  // qr_consumed_at before the stamp
  std::uint64_t consumed_at = 0;                 // the stamp written
};

struct ResponderOutcome {
  crypto::noise::Bytes reply;  // the handshake's second message, for the phone
  std::optional<std::string> device_id;
  crypto::noise::TransportState transport;
  crypto::Key32 remote_static{};
  bool via_qr = false;
  crypto::Key32 long_lived_psk{};
  std::string fingerprint;          // of remote_static
  bool legacy_match = false;        // admitted under a paired row without a usable fingerprint
  crypto::Key32 qr_psk{};           // the one-time key the reply was made with, when via_qr
  std::optional<QrClaim> qr_claim;  // set once a via_qr phone has proven that key and taken the pairing

  ResponderOutcome(crypto::noise::Bytes r, crypto::noise::TransportState t, const crypto::Key32& rs,
                   const crypto::Key32& psk, std::string fp);
  ResponderOutcome(ResponderOutcome&&) = default;
  ResponderOutcome& operator=(ResponderOutcome&&) = default;
  ~ResponderOutcome();
};

// One responder attempt with one key: reads the first message, writes the reply (empty payload), switches
// to transport and derives the long-lived key. Noise with the failing step's text.
framing::Result<ResponderOutcome> try_responder(const crypto::StaticKeypair& keypair,
                                                const crypto::Key32& psk,
                                                std::span<const std::uint8_t> initiator_message);

// Paired phones whose key entry holds a valid 32-byte key, in the order of the stored list. Others are
// skipped; a list that cannot be read gives none. Blocks on the key store.
std::vector<PskCandidate> load_paired_peer_psks(storage::SecretStore& store);

// 32 lowercase hex characters from 16 random bytes.
std::string mint_device_id();

// Expired only when now is past the expiry second.
bool pending_expired(const network::pairing::PendingPairing& pending);
bool pending_expired_at(const network::pairing::PendingPairing& pending, std::uint64_t now_unix);

// Whether the QR code was used 0 to 60 seconds ago (a stamp in the future does not count).
bool consumed_recently_at(std::optional<std::uint64_t> consumed_at, std::uint64_t now_unix);
boost::asio::awaitable<bool> qr_recently_consumed(const BridgeRuntimeContext& context);

// Reads the first message once to learn the phone's key, then answers it: with the key of the first paired
// row whose fingerprint is the phone's; else with the code's key when a QR candidate is there; else with
// the first old row without a fingerprint (the fallback). None when the message is not a valid first
// message. Pure computation.
std::optional<ResponderOutcome> select_candidate(const crypto::StaticKeypair& keypair,
                                                 std::span<const PskCandidate> candidates,
                                                 std::span<const std::uint8_t> initiator_message);

// The connection's handshake: the chosen outcome, or NoPskMatched / QrPskConsumed. A QR win takes nothing
// yet: anyone who knows the desktop's public key can make a first message, so the pending pairing stays
// on offer until the phone's first transport frame proves the one-time key (`claim_qr`). Key-store reads
// and the attempts run on the blocking pool.
boost::asio::awaitable<framing::Result<ResponderOutcome>> run_responder_handshake(
    const BridgeRuntimeContext& context, std::span<const std::uint8_t> initiator_message);

// Takes the pending pairing when it is still the unexpired one whose key is `psk`, and stamps its use, as
// one step, so one QR code admits one phone. None when another phone took it first or it was replaced.
boost::asio::awaitable<std::optional<QrClaim>> claim_qr(const BridgeRuntimeContext& context,
                                                        const crypto::Key32& psk);

// Undoes a claim: qr_consumed_at gets its old value back when it still holds this claim's stamp, and with
// `restore_pairing` the pairing goes back unless it has expired or another one is pending now.
boost::asio::awaitable<void> release_qr_claim(const BridgeRuntimeContext& context, const QrClaim& claim,
                                              bool restore_pairing = true);

}  // namespace quorva::network::bridge::handlers::pairing::handshake
