#include "ipc/commands/pairing.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "diagnostics/log.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/diagnostics.hpp"
#include "ipc/persistence.hpp"
#include "network/addr.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge_service.hpp"
#include "network/events.hpp"
#include "network/pairing.hpp"
#include "network/paired_devices.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::pairing {
namespace {

namespace asio = boost::asio;
namespace events = network::events;
namespace peer_store = network::bridge::handlers::pairing::peer_store;
using network::paired_devices::PAIRED_DEVICES;
using network::paired_devices::REVOKED_PEER_FINGERPRINTS;

constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::pairing";

IpcError error(IpcError::Kind kind) { return IpcError(kind); }

// Seconds since 1970; none when the clock reads before it.
std::optional<std::uint64_t> clock_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool keyed(const PairedDevice& d) {
  return d.fingerprint_version >= peer_store::kKeyedFingerprintVersion && !d.fingerprint.empty();
}

// Empties the unconfirmed mark and answers whom it named.
asio::awaitable<std::optional<std::string>> take_unconfirmed(state::AppState& state) {
  auto mark = co_await state.unconfirmed_pairing_device->lock();
  std::optional<std::string> id = std::move(*mark);
  mark->reset();
  co_return id;
}

// A phone that paired with the QR code now withdrawn and was never confirmed does not stay paired: its row
// and key go (it is not revoked) and its connection ends.
asio::awaitable<void> drop_unconfirmed(state::AppState& state, std::optional<std::string> id) {
  if (!id) co_return;
  auto context = state.bridge_runtime_context();
  const std::string device = *id;
  auto removed =
      co_await runtime::blocking([&] { return peer_store::remove_paired_peer_inner(context, device, false); });
  if (!removed)
    log::warn(kTarget, "failed to remove unconfirmed paired peer", {{"error", removed.error().display()}});
  std::vector<std::string> ids(1, device);
  co_await close_sessions(state.bridge, std::move(ids));
}

// The port the bridge listens on, and the LAN address for the payload: the one configured IPv4 address it
// listens on, else the detected one.
struct Reachable {
  std::uint16_t port = 0;
  std::optional<std::string> lan_host;
};

asio::awaitable<std::optional<Reachable>> reachable(state::AppState& state) {
  auto bound = co_await state.bridge->listening();
  if (bound.empty()) co_return std::nullopt;
  Reachable out;
  out.port = bound.front().second.port();
  const auto& address = bound.front().second.address();
  if (bound.size() == 1 && address.is_v4() && !address.is_unspecified()) {
    out.lan_host = address.to_string();
  } else {
    out.lan_host = co_await runtime::blocking([] { return network::addr::detect_lan_host(); });
  }
  co_return out;
}

}  // namespace

std::string PairingConfirmation::to_json() const {
  storage::json::Writer w(storage::json::Writer::Style::compact);
  w.begin_object();
  w.key("response_message_b64").string_or_null(response_message_b64);
  w.key("fingerprint").string(fingerprint);
  w.key("paired_at_unix").unsigned_integer(paired_at_unix);
  w.end_object();
  return w.take();
}

asio::awaitable<void> close_sessions(std::shared_ptr<network::BridgeService> bridge, std::vector<std::string> device_ids) {
  for (auto& id : device_ids) (void)co_await bridge->close_device_sessions(std::move(id));
}

asio::awaitable<Outcome> generate_pairing_qr(state::AppState& state) {
  const crypto::Key32 static_public = state.static_keypair->public_key;
  const auto settings = co_await settings_snapshot(state);

  auto started = co_await diagnostics::run_bridge_start(state, settings, "generate_pairing_qr auto-start bridge");
  if (!started.result) {
    log::warn(kTarget, "could not auto-start bridge for pairing", {{"error", started.result.error().display()}});
    co_return std::unexpected(error(IpcError::Kind::io_error));
  }
  // The port the phone must reach is the one bound now; the setting may have changed since the bridge was
  // made and takes effect only after a restart.
  auto where = co_await reachable(state);
  if (!where) {
    log::warn(kTarget, "could not auto-start bridge for pairing", {{"error", "the bridge stopped meanwhile"}});
    co_return std::unexpected(error(IpcError::Kind::io_error));
  }

  auto bundle = network::pairing::generate_pairing_payload(static_public, where->port, where->lan_host);
  if (!bundle) {
    log::warn(kTarget, "pairing payload failed", {{"error", bundle.error().display()}});
    co_return std::unexpected(error(IpcError::Kind::pairing_handshake_failed));
  }

  // The old code goes first, then the phone that paired with it unconfirmed; the new code is stored last,
  // so nothing here can remove a phone that pairs with it.
  {
    auto pending = co_await state.pending_pairing->lock();
    pending->reset();
  }
  auto unconfirmed = co_await take_unconfirmed(state);
  {
    auto consumed = co_await state.qr_consumed_at->lock();
    consumed->reset();
  }
  co_await drop_unconfirmed(state, std::move(unconfirmed));
  {
    auto pending = co_await state.pending_pairing->lock();
    *pending = bundle->pending();
  }

  events::emit(state.app_handle, events::kPairingWaiting,
               events::PairingWaiting{bundle->payload, bundle->fingerprint, bundle->expires_at_unix,
                                      bundle->ttl_seconds});
  co_return bundle->to_json().dump();
}

namespace {

// Withdraws the code on screen and the phone that paired with it unconfirmed; answers whether either was there.
asio::awaitable<bool> withdraw_pairing(state::AppState& state) {
  bool had_code = false;
  {
    auto pending = co_await state.pending_pairing->lock();
    had_code = pending->has_value();
    pending->reset();
  }
  auto unconfirmed = co_await take_unconfirmed(state);
  const bool had_phone = unconfirmed.has_value();
  co_await drop_unconfirmed(state, std::move(unconfirmed));
  co_return had_code || had_phone;
}

}  // namespace

asio::awaitable<Outcome> cancel_pairing(state::AppState& state) {
  const bool withdrawn = co_await withdraw_pairing(state);
  (void)withdrawn;
  events::emit(state.app_handle, events::kPairingFailed, events::PairingFailed{"cancelled"});
  co_return "null";
}

asio::awaitable<bool> cancel_pairing_under_way(state::AppState& state) {
  // Named first: g++ 12 frees a bad pointer for a `!co_await` inside the condition.
  const bool under_way = co_await withdraw_pairing(state);
  if (!under_way) co_return false;
  log::info(kTarget, "pairing cancelled: the page that showed it is gone");
  events::emit(state.app_handle, events::kPairingFailed, events::PairingFailed{"cancelled"});
  co_return true;
}

asio::awaitable<Outcome> abort_pairing(state::AppState& state, std::string device_id) {
  {
    auto pending = co_await state.pending_pairing->lock();
    pending->reset();
  }
  // The phone awaiting confirmation is the one the user turned down, whatever id the window names: it
  // does not stay paired (the named id is handled below, as before).
  auto marked = co_await take_unconfirmed(state);
  if (marked && *marked != device_id) co_await drop_unconfirmed(state, std::move(marked));

  if (!device_id.empty()) {
    auto store = state.secret_store;
    auto lock = state.paired_devices_lock;
    bool removed = false;
    auto done = co_await runtime::blocking([&]() -> std::expected<void, IpcError> {
      std::lock_guard guard(*lock);
      // An unreadable list is left alone: writing back what could not be read would drop every phone.
      auto list = PAIRED_DEVICES.try_load(*store);
      if (!list) return std::unexpected(error(IpcError::Kind::storage_error));
      std::string revoke;
      auto first = std::find_if(list->begin(), list->end(),
                                [&](const PairedDevice& d) { return d.id == device_id && keyed(d); });
      if (first != list->end()) revoke = first->fingerprint;
      if (!revoke.empty() && !REVOKED_PEER_FINGERPRINTS.try_load(*store))
        return std::unexpected(error(IpcError::Kind::storage_error));
      std::erase_if(*list, [&](const PairedDevice& d) { return d.id == device_id; });
      if (auto saved = persistence::persist_devices(*store, *list); !saved) return std::unexpected(saved.error());
      removed = true;
      (void)store->remove(peer_store::peer_psk_key(device_id));
      if (!revoke.empty())
        if (auto added = persistence::append_revocation(*store, revoke); !added)
          return std::unexpected(added.error());
      return {};
    });
    if (removed) {
      std::vector<std::string> ids(1, device_id);
      co_await close_sessions(state.bridge, std::move(ids));
    }
    if (!done) co_return std::unexpected(done.error());
  }

  events::emit(state.app_handle, events::kPairingFailed, events::PairingFailed{"fingerprint_mismatch"});
  co_return "null";
}

asio::awaitable<Outcome> confirm_pairing(state::AppState& state, std::string device_id,
                                         std::string initiator_message_b64) {
  if (auto checked = check_text(device_id, kMaxDeviceIdBytes); !checked)
    co_return std::unexpected(checked.error());

  std::optional<network::pairing::PendingPairing> pending;
  {
    auto cell = co_await state.pending_pairing->lock();
    pending = std::move(*cell);
    cell->reset();
  }

  if (!pending) {
    // In band: the bridge already stored the phone and marked it.
    {
      auto mark = co_await state.unconfirmed_pairing_device->lock();
      if (!*mark || **mark != device_id) co_return std::unexpected(error(IpcError::Kind::pairing_expired));
      mark->reset();
    }
    auto context = state.bridge_runtime_context();
    auto unmarked = co_await runtime::blocking([&] { return peer_store::clear_unconfirmed(context, device_id); });
    if (!unmarked)
      log::warn(kTarget, "failed to clear the unconfirmed mark of a confirmed peer",
                {{"error", unmarked.error().display()}});
    auto store = state.secret_store;
    auto list = co_await runtime::blocking([&] { return PAIRED_DEVICES.load(*store); });
    auto found = std::find_if(list.begin(), list.end(), [&](const PairedDevice& d) { return d.id == device_id; });
    if (found == list.end()) co_return std::unexpected(error(IpcError::Kind::pairing_expired));
    events::emit(state.app_handle, events::kPairingDone, events::DeviceEvent{device_id});
    const auto now = clock_now();
    if (!now) co_return std::unexpected(error(IpcError::Kind::pairing_handshake_failed));
    co_return PairingConfirmation{std::nullopt, found->fingerprint, *now}.to_json();
  }

  // Out of band: the window hands over the phone's first handshake message.
  const auto now = clock_now();
  if (!now) co_return std::unexpected(error(IpcError::Kind::pairing_handshake_failed));
  if (*now > pending->expires_at_unix) co_return std::unexpected(error(IpcError::Kind::pairing_expired));
  if (initiator_message_b64.size() > kMaxInitiatorMessageBytes)
    co_return std::unexpected(error(IpcError::Kind::invalid_input));
  auto message = crypto::base64::decode(initiator_message_b64);
  if (!message) co_return std::unexpected(error(IpcError::Kind::invalid_input));

  auto outcome =
      network::pairing::complete_responder_handshake(state.static_keypair->private_key, pending->psk, *message);
  if (!outcome) co_return std::unexpected(error(IpcError::Kind::pairing_handshake_failed));
  const std::string response_b64 = crypto::base64::encode(outcome->response);
  const std::string key_b64 = crypto::base64::encode(outcome->long_lived_psk);
  const std::string fingerprint = crypto::fingerprint(outcome->remote_static);

  auto store = state.secret_store;
  // A list that cannot be read must not let a revoked phone pair again.
  auto revoked = co_await runtime::blocking([&] { return REVOKED_PEER_FINGERPRINTS.try_load(*store); });
  if (!revoked) co_return std::unexpected(error(IpcError::Kind::storage_error));
  if (std::find(revoked->begin(), revoked->end(), fingerprint) != revoked->end()) {
    log::info(kTarget, "confirm_pairing refused: peer fingerprint is on the revocation list",
              {{"fingerprint", fingerprint}});
    co_return std::unexpected(error(IpcError::Kind::pairing_handshake_failed));
  }

  auto lock = state.paired_devices_lock;
  auto stored = co_await runtime::blocking([&]() -> std::expected<void, IpcError> {
    std::lock_guard guard(*lock);
    auto list = PAIRED_DEVICES.try_load(*store);
    if (!list) return std::unexpected(error(IpcError::Kind::storage_error));
    // A second row with this id would take over that phone's key entry.
    if (std::any_of(list->begin(), list->end(), [&](const PairedDevice& d) { return d.id == device_id; }))
      return std::unexpected(error(IpcError::Kind::invalid_input));
    // The key first: a listed phone without a key could never connect.
    const std::string key_name = peer_store::peer_psk_key(device_id);
    if (auto put = store->put_text(key_name, key_b64); !put) {
      log::warn(kTarget, "failed to persist long-lived peer psk", {{"error", put.error().message()}});
      return std::unexpected(error(IpcError::Kind::storage_error));
    }
    PairedDevice device;
    device.id = device_id;
    device.display_name = device_id;
    device.fingerprint = fingerprint;
    device.fingerprint_version = peer_store::kKeyedFingerprintVersion;
    device.last_seen_unix = static_cast<std::int64_t>(*now);
    device.online = false;
    list->push_back(std::move(device));
    if (auto saved = persistence::persist_devices(*store, *list); !saved) {
      (void)store->remove(key_name);
      return std::unexpected(saved.error());
    }
    return {};
  });
  if (!stored) co_return std::unexpected(stored.error());

  (void)co_await take_unconfirmed(state);
  events::emit(state.app_handle, events::kPairingDone, events::DeviceEvent{device_id});
  co_return PairingConfirmation{response_b64, fingerprint, *now}.to_json();
}

}  // namespace quorva::ipc::commands::pairing
