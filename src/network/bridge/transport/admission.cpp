#include "network/bridge/transport/admission.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "diagnostics/log.hpp"
#include "network/bridge/handlers/pairing/handshake.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/handlers/pairing/revocation.hpp"
#include "network/bridge/transport/codec.hpp"
#include "network/bridge/transport/io.hpp"
#include "network/bridge/transport/line_throttle.hpp"
#include "network/bridge/transport/rate_limit.hpp"
#include "network/bridge/transport/session.hpp"
#include "network/events.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::transport::admission {
namespace {

namespace asio = boost::asio;
using framing::BridgeServerError;
using framing::Result;
using handlers::pairing::handshake::QrClaim;
using handlers::pairing::handshake::ResponderOutcome;
using io::bytes_of;
using io::error_frame;
using io::kTarget;
using io::read_growing_frame;
using io::within;
namespace handshake = handlers::pairing::handshake;
namespace peer_store = handlers::pairing::peer_store;
namespace revocation = handlers::pairing::revocation;

// Lines that anyone who reaches the port can cause, one per connection: a few a second each, the rest
// counted.
LineThrottle accepted_lines;
LineThrottle cooldown_lines;
LineThrottle deadline_lines;
LineThrottle oversize_lines;
LineThrottle rolled_back_lines;
LineThrottle revoked_lines;

asio::awaitable<bool> pairing_pending(const BridgeRuntimeContext& context) {
  auto pending = co_await context.pending_pairing->lock();
  co_return pending->has_value();
}

// A QR pairing that did not complete. Once the phone had taken the code (`claim`), its device row, key and
// mark go, the QR code is offered again while it is still valid, and the unconfirmed mark and the
// consumption stamp are undone; before that nothing was taken. Either way the window is told.
asio::awaitable<void> roll_back_qr_pairing(const BridgeRuntimeContext& context, const QrClaim* claim,
                                           std::optional<std::string> device_id, bool row_written,
                                           std::string why) {
  if (device_id) {
    {
      auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
      if (*unconfirmed == *device_id) unconfirmed->reset();
    }
    const std::string id = *device_id;
    if (row_written) {
      auto removed = co_await runtime::blocking(
          [&] { return peer_store::remove_paired_peer_inner(context, id, false); });
      if (!removed)
        log::warn(kTarget, "failed to remove unconfirmed paired peer",
                  {{"error", removed.error().display()}});
    } else {
      auto store = context.secret_store;
      (void)co_await runtime::blocking([&] { return store->remove(peer_store::peer_psk_key(id)); });
      (void)co_await runtime::blocking([&] { return peer_store::clear_unconfirmed(context, id); });
    }
  }
  if (claim) co_await handshake::release_qr_claim(context, *claim, true);
  throttled_info(rolled_back_lines, kTarget, "bridge: QR pairing did not complete; rolled back",
                 log::Field{"reason", std::move(why)});
  // Without a claim the code may have gone to another phone meanwhile: its pairing did not fail.
  if (claim || co_await pairing_pending(context))
    events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"handshake_failed"});
}

// The first transport frame of an admitted phone: it proves the phone holds the key its reply was made
// with. None when it does not arrive within `limit` or does not decrypt.
asio::awaitable<std::optional<std::string>> prove_key(tcp::socket& stream, ResponderOutcome& outcome,
                                                         std::chrono::milliseconds limit, std::string& why) {
  auto frame = co_await within(limit, read_growing_frame(stream));
  if (!frame) {
    why = "no first frame within the time left";
    co_return std::nullopt;
  }
  if (!*frame) {
    why = frame->error().display();
    co_return std::nullopt;
  }
  auto plain = outcome.transport.decrypt(**frame);
  if (!plain) {
    why = plain.error().display();
    co_return std::nullopt;
  }
  co_return std::string(plain->begin(), plain->end());
}

// How long a phone admitted through the QR code has for its first frame: the rest of the handshake deadline,
// and no longer than the code it answered stays valid (the expiry second itself still counts).
asio::awaitable<std::chrono::milliseconds> proof_limit(const BridgeRuntimeContext& context,
                                                       const ResponderOutcome& outcome,
                                                       std::chrono::milliseconds deadline_left) {
  auto pending = co_await context.pending_pairing->lock();
  if (!*pending || (*pending)->psk != outcome.qr_psk) co_return deadline_left;
  const auto expires = (*pending)->expires_at_unix;
  const auto now = peer_store::unix_now();
  const std::chrono::milliseconds left(expires + 1 > now ? (expires + 1 - now) * 1000 : 0);
  co_return std::min(left, deadline_left);
}

// A phone that proved the one-time key after another phone had already taken the code (or the code was
// withdrawn or replaced meanwhile).
asio::awaitable<Result<>> refuse_code_taken(tcp::socket& stream, const BridgeRuntimeContext& context,
                                            ResponderOutcome& outcome) {
  const std::string frame = error_frame("qr_already_consumed");
  (void)co_await codec::write_framed_noise_msg(outcome.transport, bytes_of(frame), stream);
  events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"qr_already_consumed"});
  co_return std::unexpected(BridgeServerError::of(BridgeServerError::Kind::qr_psk_consumed));
}

// A handshake no candidate accepted (steps of the refusal the phone may read). It was never answered with
// the code's key, so the pairing dialog is not told: anyone on the network can cause one.
asio::awaitable<Result<>> refuse_unmatched(tcp::socket& stream, const asio::ip::address& ip,
                                           BridgeServerError error) {
  rate_limit::handshake_rate_limit_record_failure(ip);
  if (error.kind == BridgeServerError::Kind::qr_psk_consumed) {
    const std::string frame = error_frame("qr_already_consumed");
    (void)co_await codec::write_raw_frame(stream, bytes_of(frame));
  }
  co_return std::unexpected(std::move(error));
}

// A returning phone whose key is on the revocation list: it completes the handshake and learns why it is
// turned away. It was answered with a paired row's key, not the code's: a pairing on screen is not its.
asio::awaitable<Result<>> refuse_revoked(tcp::socket& stream, const BridgeRuntimeContext& context,
                                         ResponderOutcome& outcome) {
  throttled_info(revoked_lines, kTarget, "rejected handshake from revoked peer",
                 log::Field{"fingerprint", outcome.fingerprint});
  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written)
    co_return std::unexpected(written.error());
  const std::string frame = error_frame("peer_revoked");
  (void)co_await codec::write_framed_noise_msg(outcome.transport, bytes_of(frame), stream);
  events::emit(context.app_handle, events::kPairingRevokedPeerBlocked,
               events::PairingRevokedPeerBlocked{outcome.fingerprint});
  co_return std::unexpected(BridgeServerError{BridgeServerError::Kind::peer_revoked, outcome.fingerprint, 0});
}

// The ninth phone: it has completed the handshake and proved the code, then learns there is no room; the
// QR code is used up.
asio::awaitable<Result<>> refuse_too_many(tcp::socket& stream, const BridgeRuntimeContext& context,
                                          ResponderOutcome& outcome, const std::string& device_id) {
  {
    auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
    if (*unconfirmed == device_id) unconfirmed->reset();
  }
  co_await handshake::release_qr_claim(context, *outcome.qr_claim, false);
  const std::string frame = error_frame("too_many_paired_devices");
  (void)co_await codec::write_framed_noise_msg(outcome.transport, bytes_of(frame), stream);
  events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"too_many_paired_devices"});
  co_return std::unexpected(BridgeServerError::of(BridgeServerError::Kind::too_many_paired_devices));
}

// The pairing of a phone that has just proven the one-time key: it takes the code, is marked unconfirmed
// (in the cell and, before its row, in the key store), and its key and row are stored. The device id, or
// the connection's end.
asio::awaitable<Result<std::string>> store_qr_pairing(tcp::socket& stream, const BridgeRuntimeContext& context,
                                                      ResponderOutcome& outcome, bool allow_revoked) {
  auto claim = co_await handshake::claim_qr(context, outcome.qr_psk);
  if (!claim) {
    auto refused = co_await refuse_code_taken(stream, context, outcome);
    co_return std::unexpected(refused.error());
  }
  outcome.qr_claim.emplace(std::move(*claim));
  const QrClaim* held = &*outcome.qr_claim;

  const std::string minted = handshake::mint_device_id();
  {
    auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
    *unconfirmed = minted;
  }
  auto marked = co_await runtime::blocking([&] { return peer_store::mark_unconfirmed(context, minted); });
  if (!marked) {
    log::warn(kTarget, "failed to persist the unconfirmed mark", {{"error", marked.error().display()}});
    co_await roll_back_qr_pairing(context, held, minted, false, "unconfirmed mark not stored");
    co_return std::unexpected(marked.error());
  }
  auto store = context.secret_store;
  const std::string key_text = crypto::base64::encode(outcome.long_lived_psk);
  auto key_saved = co_await runtime::blocking(
      [&] { return store->put_text(peer_store::peer_psk_key(minted), key_text); });
  if (!key_saved) {
    log::warn(kTarget, "failed to persist long-lived peer psk", {{"error", key_saved.error().message()}});
    co_await roll_back_qr_pairing(context, held, minted, false, "device key not stored");
    co_return std::unexpected(BridgeServerError::backend(key_saved.error().message()));
  }
  auto row_saved = co_await runtime::blocking([&] {
    return peer_store::persist_paired_peer(context, minted, outcome.remote_static, allow_revoked);
  });
  if (!row_saved) {
    if (row_saved.error().kind == BridgeServerError::Kind::too_many_paired_devices) {
      (void)co_await runtime::blocking([&] { return store->remove(peer_store::peer_psk_key(minted)); });
      (void)co_await runtime::blocking([&] { return peer_store::clear_unconfirmed(context, minted); });
      auto refused = co_await refuse_too_many(stream, context, outcome, minted);
      co_return std::unexpected(refused.error());
    }
    log::warn(kTarget, "failed to persist paired peer", {{"error", row_saved.error().display()}});
    co_await roll_back_qr_pairing(context, held, minted, false, "device row not stored");
    co_return std::unexpected(row_saved.error());
  }
  events::emit(context.app_handle, events::kPairingFingerprintReady,
               events::PairingFingerprintReady{minted, std::nullopt,
                                               crypto::fingerprint(context.static_keypair->public_key)});
  co_return minted;
}

}  // namespace

asio::awaitable<Result<>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                            BridgeRuntimeContext context,
                                            std::shared_ptr<const ServerConfig> config, PendingPlace place) {
  throttled_info(accepted_lines, kTarget, "bridge connection accepted",
                 log::Field{"peer", events::peer_addr_text(peer)});
  const auto accepted = std::chrono::steady_clock::now();
  const auto& endpoints = config->endpoints;
  // The rest of the handshake deadline (at least a moment, so a late step still gets one try).
  auto deadline_left = [&] {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted);
    return std::max(endpoints.handshake_deadline - spent, std::chrono::milliseconds(1));
  };
  auto made_room = [] { return BridgeServerError::io("closed to make room for a newer connection"); };
  auto deadline_passed = [&] {
    throttled_info(deadline_lines, kTarget,
                   "bridge: handshake not completed within the deadline; dropping connection",
                   log::Field{"deadline_ms", static_cast<std::uint64_t>(endpoints.handshake_deadline.count())});
    return BridgeServerError::io("handshake deadline passed");
  };
  if (!place.attach(stream)) co_return std::unexpected(made_room());

  const auto ip = peer.address();
  if (rate_limit::handshake_rate_limit_blocked(ip)) {
    throttled_info(cooldown_lines, kTarget, "bridge: handshake rejected — source ip is in cooldown");
    co_return std::unexpected(BridgeServerError::noise("handshake_rate_limited"));
  }
  // An idle socket gives its place back long before the handshake deadline.
  auto first_byte = co_await within(std::min(endpoints.first_byte_timeout, endpoints.handshake_deadline),
                                    stream.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
  if (place.evicted()) co_return std::unexpected(made_room());
  if (first_byte) place.advance(1);
  if (!first_byte) {
    rate_limit::handshake_rate_limit_record_failure(ip);
    if (endpoints.handshake_deadline <= endpoints.first_byte_timeout) co_return std::unexpected(deadline_passed());
    place.closed_idle();
    co_return std::unexpected(BridgeServerError::io("no byte within the first-byte time-out"));
  }

  auto first = co_await within(deadline_left(), read_growing_frame(stream));
  if (place.evicted()) co_return std::unexpected(made_room());
  if (!first) {
    rate_limit::handshake_rate_limit_record_failure(ip);
    co_return std::unexpected(deadline_passed());
  }
  if (!*first) {
    if (first->error().kind == BridgeServerError::Kind::frame_too_large) {
      throttled_info(oversize_lines, kTarget,
                     "bridge: first frame failed length prefix sanity (protocol mismatch) — not counted toward "
                     "handshake rate limit");
    } else {
      rate_limit::handshake_rate_limit_record_failure(ip);
    }
    co_return std::unexpected(first->error());
  }

  place.advance(2);
  auto chosen = co_await handshake::run_responder_handshake(context, **first);
  if (!chosen) co_return co_await refuse_unmatched(stream, ip, chosen.error());
  ResponderOutcome& outcome = *chosen;
  // Only a connection answered with the code's key is the phone being paired, as far as the window can
  // know: a paired phone is answered with its own key, and a message nobody could answer is a stranger's.
  if (outcome.via_qr)
    events::emit(context.app_handle, events::kPairingHandshakeStarted,
                 events::PairingHandshakeStarted{events::peer_addr_text(peer)});
  // A first message proves nothing (it may be a replay): the address is forgiven only once the phone's first
  // frame decrypts, below.

  // Fail closed: a list that cannot be read must not let a revoked phone in.
  auto revoked = co_await runtime::blocking(
      [&] { return revocation::is_fingerprint_revoked(context, outcome.fingerprint); });
  if (!revoked) {
    log::warn(kTarget, "bridge: revocation list unreadable; refusing the connection",
              {{"error", revoked.error().display()}});
    if (outcome.via_qr)
      co_await roll_back_qr_pairing(context, nullptr, std::nullopt, false, "revocation list unreadable");
    co_return std::unexpected(revoked.error());
  }
  if (*revoked && !outcome.via_qr) co_return co_await refuse_revoked(stream, context, outcome);
  // A removed phone pairing again through a fresh QR code comes off the list once it proves the key.
  const bool unrevoke_on_confirm = *revoked;

  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written) {
    if (outcome.via_qr)
      co_await roll_back_qr_pairing(context, nullptr, std::nullopt, false, "handshake reply not written");
    co_return std::unexpected(written.error());
  }

  place.advance(3);
  std::optional<std::string> device_id = outcome.device_id;
  SessionOptions options;
  if (outcome.via_qr) {
    // Until the phone's first transport frame decrypts, it may be anyone who knows the desktop's public
    // key: nothing is stored or announced, and the code stays on offer for the genuine phone.
    std::string why;
    auto plaintext = co_await prove_key(stream, outcome, co_await proof_limit(context, outcome, deadline_left()), why);
    if (!plaintext) {
      // Closed to make room or not, the window was told a phone was found: it learns that it went.
      const bool evicted = place.evicted();
      if (evicted) why = "closed to make room";
      else rate_limit::handshake_rate_limit_record_failure(ip);
      // Made before the suspension: g++ 12 frees a conditional's temporary twice inside a co_await expression.
      BridgeServerError error = evicted ? made_room() : BridgeServerError::noise("QR pairing not confirmed: " + why);
      co_await roll_back_qr_pairing(context, nullptr, std::nullopt, false, why);
      co_return std::unexpected(std::move(error));
    }
    rate_limit::handshake_rate_limit_clear(ip);
    auto stored = co_await store_qr_pairing(stream, context, outcome, unrevoke_on_confirm);
    if (!stored) co_return std::unexpected(stored.error());
    device_id = *stored;
    options.first_plaintext = std::move(*plaintext);
    if (unrevoke_on_confirm) {
      auto dropped = co_await runtime::blocking(
          [&] { return revocation::drop_from_revocation_list(context, outcome.fingerprint); });
      if (!dropped)
        log::warn(kTarget,
                  "fresh-QR auto-unrevoke failed; proceeding (revocation re-engages on next returning-peer "
                  "attempt)",
                  {{"error", dropped.error().display()}, {"fingerprint", outcome.fingerprint}});
      else
        log::info(kTarget, "fresh-QR auto-unrevoke: user re-paired a previously-removed peer",
                  {{"fingerprint", outcome.fingerprint}});
    }
  } else {
    // A paired phone's session opens once its first frame decrypts: a replayed first message gets its reply
    // and nothing more (no session, no "device:online", nothing cleared). A phone answered with its own
    // row's key is no stranger, so its silence is no failure; an answer under an old row without a
    // fingerprint may be anyone's, and counts as before.
    std::string why;
    auto plaintext = co_await prove_key(stream, outcome, deadline_left(), why);
    if (!plaintext) {
      if (place.evicted()) co_return std::unexpected(made_room());
      if (outcome.legacy_match) rate_limit::handshake_rate_limit_record_failure(ip);
      co_return std::unexpected(BridgeServerError::noise("key not proven: " + why));
    }
    rate_limit::handshake_rate_limit_clear(ip);
    options.first_plaintext = std::move(*plaintext);
    if (outcome.legacy_match) options.upgrade_fingerprint = outcome.fingerprint;
  }
  // Once the phone has proven its key, its address gets a place of its own for this phone among the pending
  // connections, beside those of the other phones proven there.
  options.on_proven = [table = place.table(), ip, key = outcome.fingerprint] {
    if (auto pending = table.lock()) pending->recognise(ip, key);
  };
  place.release();

  Session session(std::move(stream), std::move(outcome.transport), context, std::move(device_id), config,
                  std::move(options));
  co_return co_await session.run();
}

}  // namespace quorva::network::bridge::transport::admission
