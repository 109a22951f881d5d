#include "network/bridge/transport/admission.hpp"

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

// A QR pairing that did not complete: its device row and key go, the QR code is offered again while it is
// still valid, the unconfirmed mark and the consumption stamp are undone, and the window is told.
asio::awaitable<void> roll_back_qr_pairing(const BridgeRuntimeContext& context, const QrClaim& claim,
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
    }
  }
  co_await handshake::release_qr_claim(context, claim, true);
  log::info(kTarget, "bridge: QR pairing did not complete; rolled back", {{"reason", why}});
  events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"handshake_failed"});
}

asio::awaitable<bool> pairing_pending(const BridgeRuntimeContext& context) {
  auto pending = co_await context.pending_pairing->lock();
  co_return pending->has_value();
}

// The first transport frame of a phone admitted through the QR code: it proves the phone holds the one-time
// key. None when it does not arrive within the QR code's remaining lifetime or does not decrypt.
asio::awaitable<std::optional<std::string>> confirm_qr_key(tcp::socket& stream, ResponderOutcome& outcome,
                                                           std::string& why) {
  const auto expires = outcome.qr_claim->pairing.expires_at_unix;
  const auto now = peer_store::unix_now();
  // The expiry second itself still counts as valid.
  const std::uint64_t left_s = expires + 1 > now ? expires + 1 - now : 0;
  auto frame = co_await within(std::chrono::seconds(left_s), read_growing_frame(stream));
  if (!frame) {
    why = "the QR code expired before the phone's first frame";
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

// A handshake no candidate accepted (steps of the refusal the phone may read).
asio::awaitable<Result<>> refuse_unmatched(tcp::socket& stream, const BridgeRuntimeContext& context,
                                           const asio::ip::address& ip, BridgeServerError error) {
  rate_limit::handshake_rate_limit_record_failure(ip);
  const bool pending = co_await pairing_pending(context);
  const bool consumed = error.kind == BridgeServerError::Kind::qr_psk_consumed;
  if (pending || consumed)
    events::emit(context.app_handle, events::kPairingFailed,
                 events::PairingFailed{consumed ? "qr_already_consumed" : "handshake_failed"});
  if (consumed) {
    const std::string frame = error_frame("qr_already_consumed");
    (void)co_await codec::write_raw_frame(stream, bytes_of(frame));
  }
  co_return std::unexpected(std::move(error));
}

// A returning phone whose key is on the revocation list: it completes the handshake and learns why it is
// turned away.
asio::awaitable<Result<>> refuse_revoked(tcp::socket& stream, const BridgeRuntimeContext& context,
                                         ResponderOutcome& outcome) {
  log::info(kTarget, "rejected handshake from revoked peer", {{"fingerprint", outcome.fingerprint}});
  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written)
    co_return std::unexpected(written.error());
  const std::string frame = error_frame("peer_revoked");
  (void)co_await codec::write_framed_noise_msg(outcome.transport, bytes_of(frame), stream);
  events::emit(context.app_handle, events::kPairingRevokedPeerBlocked,
               events::PairingRevokedPeerBlocked{outcome.fingerprint});
  if (co_await pairing_pending(context))
    events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"peer_revoked"});
  co_return std::unexpected(BridgeServerError{BridgeServerError::Kind::peer_revoked, outcome.fingerprint, 0});
}

// The ninth phone: it completes the handshake, then learns there is no room; the QR code is used up.
asio::awaitable<Result<>> refuse_too_many(tcp::socket& stream, const BridgeRuntimeContext& context,
                                          ResponderOutcome& outcome, const std::string& device_id) {
  {
    auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
    if (*unconfirmed == device_id) unconfirmed->reset();
  }
  co_await handshake::release_qr_claim(context, *outcome.qr_claim, false);
  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written)
    co_return std::unexpected(written.error());
  const std::string frame = error_frame("too_many_paired_devices");
  (void)co_await codec::write_framed_noise_msg(outcome.transport, bytes_of(frame), stream);
  events::emit(context.app_handle, events::kPairingFailed, events::PairingFailed{"too_many_paired_devices"});
  co_return std::unexpected(BridgeServerError::of(BridgeServerError::Kind::too_many_paired_devices));
}

}  // namespace

asio::awaitable<Result<>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                            BridgeRuntimeContext context,
                                            std::shared_ptr<const ServerConfig> config,
                                            UnauthenticatedSlot slot) {
  log::info(kTarget, "bridge connection accepted", {{"peer", events::peer_addr_text(peer)}});
  const auto ip = peer.address();
  if (rate_limit::handshake_rate_limit_blocked(ip)) {
    log::info(kTarget, "bridge: handshake rejected — source ip is in cooldown");
    co_return std::unexpected(BridgeServerError::noise("handshake_rate_limited"));
  }
  if (co_await pairing_pending(context))
    events::emit(context.app_handle, events::kPairingHandshakeStarted,
                 events::PairingHandshakeStarted{events::peer_addr_text(peer)});

  auto first = co_await within(config->endpoints.handshake_deadline, read_growing_frame(stream));
  if (!first) {
    rate_limit::handshake_rate_limit_record_failure(ip);
    log::info(kTarget, "bridge: handshake not completed within the deadline; dropping connection",
              {{"deadline_ms", static_cast<std::uint64_t>(config->endpoints.handshake_deadline.count())}});
    co_return std::unexpected(BridgeServerError::io("handshake deadline passed"));
  }
  if (!*first) {
    if (first->error().kind == BridgeServerError::Kind::frame_too_large) {
      log::info(kTarget,
                "bridge: first frame failed length prefix sanity (protocol mismatch) — not counted toward "
                "handshake rate limit");
    } else {
      rate_limit::handshake_rate_limit_record_failure(ip);
    }
    co_return std::unexpected(first->error());
  }

  auto chosen = co_await handshake::run_responder_handshake(context, **first);
  if (!chosen) co_return co_await refuse_unmatched(stream, context, ip, chosen.error());
  ResponderOutcome& outcome = *chosen;
  rate_limit::handshake_rate_limit_clear(ip);

  // Fail closed: a list that cannot be read must not let a revoked phone in.
  auto revoked = co_await runtime::blocking(
      [&] { return revocation::is_fingerprint_revoked(context, outcome.fingerprint); });
  if (!revoked) {
    log::warn(kTarget, "bridge: revocation list unreadable; refusing the connection",
              {{"error", revoked.error().display()}});
    if (outcome.via_qr)
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, std::nullopt, false,
                                    "revocation list unreadable");
    co_return std::unexpected(revoked.error());
  }
  if (*revoked && !outcome.via_qr) co_return co_await refuse_revoked(stream, context, outcome);
  // A removed phone pairing again through a fresh QR code comes off the list once it proves the key.
  const bool unrevoke_on_confirm = *revoked;

  std::optional<std::string> device_id = outcome.device_id;
  if (outcome.via_qr) {
    const std::string minted = handshake::mint_device_id();
    device_id = minted;
    {
      auto unconfirmed = co_await context.unconfirmed_pairing_device->lock();
      *unconfirmed = minted;
    }
    auto store = context.secret_store;
    const std::string key_text = crypto::base64::encode(outcome.long_lived_psk);
    auto key_saved = co_await runtime::blocking(
        [&] { return store->put_text(peer_store::peer_psk_key(minted), key_text); });
    if (!key_saved) {
      log::warn(kTarget, "failed to persist long-lived peer psk", {{"error", key_saved.error().message()}});
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, false, "device key not stored");
      co_return std::unexpected(BridgeServerError::backend(key_saved.error().message()));
    }
    auto row_saved = co_await runtime::blocking([&] {
      return peer_store::persist_paired_peer(context, minted, outcome.remote_static, unrevoke_on_confirm);
    });
    if (!row_saved) {
      if (row_saved.error().kind == BridgeServerError::Kind::too_many_paired_devices) {
        (void)co_await runtime::blocking([&] { return store->remove(peer_store::peer_psk_key(minted)); });
        co_return co_await refuse_too_many(stream, context, outcome, minted);
      }
      log::warn(kTarget, "failed to persist paired peer", {{"error", row_saved.error().display()}});
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, false, "device row not stored");
      co_return std::unexpected(row_saved.error());
    }
    events::emit(context.app_handle, events::kPairingFingerprintReady,
                 events::PairingFingerprintReady{minted, std::nullopt,
                                                 crypto::fingerprint(context.static_keypair->public_key)});
  }

  if (auto written = co_await codec::write_raw_frame(stream, outcome.reply); !written) {
    if (outcome.via_qr)
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, true,
                                    "handshake reply not written");
    co_return std::unexpected(written.error());
  }

  SessionOptions options;
  if (outcome.via_qr) {
    std::string why;
    auto plaintext = co_await confirm_qr_key(stream, outcome, why);
    if (!plaintext) {
      // The phone never proved the one-time key: as good as a failed handshake.
      rate_limit::handshake_rate_limit_record_failure(ip);
      co_await roll_back_qr_pairing(context, *outcome.qr_claim, device_id, true, why);
      co_return std::unexpected(BridgeServerError::noise("QR pairing not confirmed: " + why));
    }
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
  } else if (outcome.legacy_match) {
    options.upgrade_fingerprint = outcome.fingerprint;
  }
  slot.release();

  Session session(std::move(stream), std::move(outcome.transport), context, std::move(device_id), config,
                  std::move(options));
  co_return co_await session.run();
}

}  // namespace quorva::network::bridge::transport::admission
