/*
 * Answers a phone's first Noise message and decides which pre-shared key the reply is made with.
 * run_responder_handshake gathers the candidates, the QR code's key before the paired rows, and
 * select_candidate learns the caller's fingerprint through try_responder, then answers under the
 * chosen key. A QR win leaves the pending pairing in place; claim_qr takes it and release_qr_claim
 * undoes that. Those two share pending_pairing and qr_consumed_at, each behind its own lock.
 */
#include "network/bridge/handlers/pairing/handshake.hpp"

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "crypto/responder.hpp"
#include "diagnostics/log.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/transport/line_throttle.hpp"
#include "network/paired_devices.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::pairing::handshake {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::pairing::handshake";

using framing::BridgeServerError;

// One line per unmatched handshake, which anyone can send: a few a second, the rest counted.
transport::LineThrottle unmatched_lines;

BridgeServerError noise_error(const crypto::NoiseError& e) {
  return BridgeServerError::noise(e.text);
}

}  // namespace

boost::asio::awaitable<std::optional<QrClaim>> claim_qr(const BridgeRuntimeContext& context,
                                                        const crypto::Key32& psk) {
  // Held to the end, so a second claim waits here until the pairing is taken and its use stamped,
  // then finds it gone.
  auto pending = co_await context.pending_pairing->lock();
  const auto now = peer_store::unix_now();
  if (!*pending || (*pending)->psk != psk || pending_expired_at(**pending, now)) co_return std::nullopt;
  QrClaim claim{std::move(**pending), std::nullopt, now};
  pending->reset();
  // Taken while pending_pairing is still locked; code that needs both must keep this order, or two
  // tasks could deadlock.
  auto consumed = co_await context.qr_consumed_at->lock();
  claim.consumed_before = *consumed;
  *consumed = now;
  co_return claim;
}

// Every copy of a candidate holds its own key, so each one wipes its own.
PskCandidate::~PskCandidate() {
  crypto::wipe(psk.data(), psk.size());
}

ResponderOutcome::ResponderOutcome(crypto::noise::Bytes r, crypto::noise::TransportState t,
                                   const crypto::Key32& rs, const crypto::Key32& psk, std::string fp)
    : reply(std::move(r)),
      transport(std::move(t)),
      remote_static(rs),
      long_lived_psk(psk),
      fingerprint(std::move(fp)) {}

// Runs for moved-from outcomes as well, so key bytes a move leaves behind are also wiped.
ResponderOutcome::~ResponderOutcome() {
  crypto::wipe(long_lived_psk.data(), long_lived_psk.size());
  crypto::wipe(qr_psk.data(), qr_psk.size());
}

framing::Result<ResponderOutcome> try_responder(const crypto::StaticKeypair& keypair,
                                                const crypto::Key32& psk,
                                                std::span<const std::uint8_t> initiator_message) {
  auto hs = crypto::build_responder(keypair.private_key, psk);
  if (!hs) return std::unexpected(noise_error(hs.error()));
  auto payload = hs->read_message(initiator_message);
  if (!payload) return std::unexpected(noise_error(payload.error()));
  auto remote = network::pairing::remote_static_from_responder(*hs);
  if (!remote) return std::unexpected(BridgeServerError::noise(remote.error().text));
  auto reply = hs->write_message({});
  if (!reply) return std::unexpected(noise_error(reply.error()));
  // The hash is final only once the reply is written, and into_transport gives the handshake state
  // away, so it must be read between the two. The long-lived key is derived from it.
  crypto::Key32 hash = hs->handshake_hash();
  auto transport = std::move(*hs).into_transport();
  if (!transport) return std::unexpected(noise_error(transport.error()));
  crypto::Key32 device_key = crypto::derive_device_key(hash);
  ResponderOutcome out(std::move(*reply), std::move(*transport), *remote, device_key,
                       crypto::fingerprint(*remote));
  crypto::wipe(device_key.data(), device_key.size());
  crypto::wipe(hash.data(), hash.size());
  return out;
}

std::vector<PskCandidate> load_paired_peer_psks(storage::SecretStore& store) {
  std::vector<PskCandidate> out;
  for (const auto& device : paired_devices::PAIRED_DEVICES.load(store)) {
    auto stored = store.get(peer_store::peer_psk_key(device.id));
    if (!stored || !*stored) continue;
    auto text = storage::as_text(**stored);
    // decode_key32 refuses anything but canonical padded standard Base64 of exactly 32 bytes.
    auto key = crypto::base64::decode_key32(text);
    // Wiped before the result is checked, so the bytes of an undecodable entry are cleared as
    // well.
    crypto::wipe((*stored)->data(), (*stored)->size());
    if (!key) continue;
    PskCandidate c;
    c.device_id = device.id;
    c.fingerprint = device.fingerprint;
    c.fingerprint_version = device.fingerprint_version;
    c.psk = *key;
    crypto::wipe(key->data(), key->size());
    out.push_back(std::move(c));
  }
  return out;
}

std::string mint_device_id() {
  const auto bytes = crypto::random::bytes<16>();
  // The OS random source failing is not something a pairing can recover from.
  if (!bytes) std::abort();
  return crypto::hex::encode(*bytes);
}

bool pending_expired_at(const network::pairing::PendingPairing& pending, std::uint64_t now_unix) {
  // With expires_at_unix at 1000 the pairing is still good at 1000 and expired at 1001.
  return now_unix > pending.expires_at_unix;
}

bool pending_expired(const network::pairing::PendingPairing& pending) {
  return pending_expired_at(pending, peer_store::unix_now());
}

bool consumed_recently_at(std::optional<std::uint64_t> consumed_at, std::uint64_t now_unix) {
  if (!consumed_at || now_unix < *consumed_at) return false;
  // For a stamp of 100, time 160 gives 60 and counts as recent, while 161 gives 61 and does not.
  return now_unix - *consumed_at < kQrRecentSeconds;
}

boost::asio::awaitable<bool> qr_recently_consumed(const BridgeRuntimeContext& context) {
  std::optional<std::uint64_t> stamp;
  {
    auto consumed = co_await context.qr_consumed_at->lock();
    stamp = *consumed;
  }
  co_return consumed_recently_at(stamp, peer_store::unix_now());
}

std::optional<ResponderOutcome> select_candidate(const crypto::StaticKeypair& keypair,
                                                 std::span<const PskCandidate> candidates,
                                                 std::span<const std::uint8_t> initiator_message) {
  if (candidates.empty()) return std::nullopt;
  // The key enters only the reply, so reading the first message under any candidate's key gives the phone's
  // static key: one read tells who is calling, and the answer is made with the key that phone holds.
  auto probe = try_responder(keypair, candidates.front().psk, initiator_message);
  if (!probe) return std::nullopt;
  const std::string caller = probe->fingerprint;
  auto answer_with = [&](const PskCandidate& c) -> std::optional<ResponderOutcome> {
    // Reuses the probe when the front candidate is chosen. The test is by address, so the loops
    // must iterate by reference, and the probe is moved at most once because each loop returns
    // after its first call. With the code's key in front and the caller in a paired row, two
    // attempts are made: one to learn the fingerprint, one with the row's key.
    if (&c == &candidates.front()) return std::move(*probe);
    auto attempt = try_responder(keypair, c.psk, initiator_message);
    if (!attempt) return std::nullopt;
    return std::move(*attempt);
  };
  // Fingerprints are compared only from kKeyedFingerprintVersion on; rows with an older or empty
  // one are left to the last loop.
  auto keyed = [](const PskCandidate& c) {
    return c.device_id && c.fingerprint_version >= peer_store::kKeyedFingerprintVersion && !c.fingerprint.empty();
  };

  // A paired phone is answered with its own key, whatever else is on offer (a code on screen included).
  for (const auto& c : candidates) {
    if (!keyed(c) || c.fingerprint != caller) continue;
    auto chosen = answer_with(c);
    if (chosen) chosen->device_id = c.device_id;
    return chosen;
  }
  // A key no paired row names: the code's key while one is on offer.
  for (const auto& c : candidates) {
    if (c.device_id) continue;
    auto chosen = answer_with(c);
    if (chosen) {
      chosen->via_qr = true;
      chosen->qr_psk = c.psk;
    }
    return chosen;
  }
  // Otherwise the first old row without a fingerprint.
  for (const auto& c : candidates) {
    // Reached only without a QR candidate, since the loop above returns at the first one.
    // legacy_match marks that the row was picked by position, not by fingerprint.
    if (!c.device_id || keyed(c)) continue;
    auto chosen = answer_with(c);
    if (chosen) {
      chosen->device_id = c.device_id;
      chosen->legacy_match = true;
    }
    return chosen;
  }
  return std::nullopt;
}

boost::asio::awaitable<framing::Result<ResponderOutcome>> run_responder_handshake(
    const BridgeRuntimeContext& context, std::span<const std::uint8_t> initiator_message) {
  std::vector<PskCandidate> candidates;
  {
    // The lock covers only this block, so a slow key store does not hold up others waiting for the
    // pairing.
    auto pending = co_await context.pending_pairing->lock();
    if (*pending && !pending_expired(**pending)) {
      PskCandidate qr;
      qr.psk = (*pending)->psk;
      candidates.push_back(std::move(qr));
    }
  }
  auto store = context.secret_store;
  auto paired = co_await runtime::blocking([&store] { return load_paired_peer_psks(*store); });
  // The cap counts paired rows alone: of 70 stored, the first 64 stay, and a QR key makes 65
  // candidates.
  if (paired.size() > kMaxPairedCandidates) paired.resize(kMaxPairedCandidates);
  for (auto& c : paired) candidates.push_back(std::move(c));

  const auto& keypair = *context.static_keypair;
  // initiator_message is only a view, so the caller must keep its bytes alive until this work
  // ends.
  auto chosen =
      co_await runtime::blocking([&] { return select_candidate(keypair, candidates, initiator_message); });

  if (chosen) co_return std::move(*chosen);

  // With no candidates nothing was attempted, so no line is logged.
  if (!candidates.empty())
    transport::throttled_info(unmatched_lines, kTarget, "no PSK candidate matched the inbound handshake",
                              log::Field{"initiator_msg_len", initiator_message.size()});
  // The stamp alone picks the error; which key the phone used is not known here.
  const bool recent = co_await qr_recently_consumed(context);
  co_return std::unexpected(BridgeServerError::of(recent ? BridgeServerError::Kind::qr_psk_consumed
                                                         : BridgeServerError::Kind::no_psk_matched));
}

boost::asio::awaitable<void> release_qr_claim(const BridgeRuntimeContext& context, const QrClaim& claim,
                                              bool restore_pairing) {
  if (restore_pairing) {
    auto pending = co_await context.pending_pairing->lock();
    if (!*pending && !pending_expired(claim.pairing)) *pending = claim.pairing;
  }
  auto consumed = co_await context.qr_consumed_at->lock();
  // If the claim wrote 500 over 100, a stamp still at 500 returns to 100, while a later 520 is
  // left alone.
  if (*consumed == claim.consumed_at) *consumed = claim.consumed_before;
}

}  // namespace quorva::network::bridge::handlers::pairing::handshake
