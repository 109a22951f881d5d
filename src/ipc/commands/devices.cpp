/*
 * Answers the desktop's commands for listing, renaming, removing and resetting paired phones, and
 * for listing and lifting blocks on phone keys. A phone's data is spread over the secret store:
 * its row in the paired list, its key under its own id and, once a keyed phone is removed, its
 * fingerprint in the revoked list. Each change to the paired list is made under
 * paired_devices_lock inside runtime::blocking. Removing and resetting hand back the ids they
 * dropped, and the command closes those sessions before it reports success or failure.
 */
#include "ipc/commands/devices.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/pairing.hpp"
#include "ipc/persistence.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/events.hpp"
#include "network/paired_devices.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::devices {
namespace {

namespace asio = boost::asio;
namespace utf8 = quorva::diagnostics::text;
namespace peer_store = network::bridge::handlers::pairing::peer_store;
using network::paired_devices::PAIRED_DEVICES;
using network::paired_devices::REVOKED_PEER_FINGERPRINTS;
using DeviceList = storage::typed_repo::SecretJsonRepo<PairedDevice>;

constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::devices";

IpcError storage_error() { return IpcError(IpcError::Kind::storage_error); }

// Says whether a row's fingerprint can identify the phone's key. The empty check matters in
// remove_device: two rows without a fingerprint would otherwise compare equal and pass for one
// phone.
bool keyed(const PairedDevice& d) {
  return d.fingerprint_version >= peer_store::kKeyedFingerprintVersion && !d.fingerprint.empty();
}

bool dropped_from_name(char32_t c) { return c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029; }

bool fingerprint_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == ':';
}

// A default-built result holds success, so the functions below set it only on failure. Both fields
// can be filled at once: when a save fails after keys were deleted, the ids still go back so that
// their sessions are closed.
struct Removal {
  std::vector<std::string> removed;  // ids whose sessions must end
  std::expected<void, IpcError> result;
};

// With rows a and b sharing a keyed fingerprint F and row c holding another, removing a returns
// {a, b}, keeps c in the list and adds F to the revoked ones. An id with no row is no error: its
// key entry is still removed and the id is still returned, but nothing is revoked.
Removal remove_device(state::PairingCells& state, const std::string& id) {
  // Held from the read to the last write. Otherwise a rename saved in between would be undone when
  // this older copy of the list is written back.
  std::lock_guard guard(*state.paired_devices_lock);
  auto& store = *state.secret_store;
  auto list = PAIRED_DEVICES.try_load(store);
  // Writing back a list that could not be read would drop every paired phone.
  if (!list) return {{}, std::unexpected(storage_error())};

  std::string revoke;
  std::vector<std::string> ghosts;
  auto first = std::find_if(list->begin(), list->end(), [&](const PairedDevice& d) { return d.id == id; });
  if (first != list->end() && keyed(*first)) {
    revoke = first->fingerprint;
    // Rows of the same key under other ids are the same phone.
    for (const auto& d : *list)
      if (d.id != id && keyed(d) && d.fingerprint == revoke) ghosts.push_back(d.id);
  }
  // The revocation must be possible before anything goes: a phone removed but not revoked could pair again.
  if (!revoke.empty() && !REVOKED_PEER_FINGERPRINTS.try_load(store)) return {{}, std::unexpected(storage_error())};
  std::erase_if(*list, [&](const PairedDevice& d) {
    return d.id == id || std::find(ghosts.begin(), ghosts.end(), d.id) != ghosts.end();
  });
  (void)store.remove(peer_store::peer_psk_key(id));
  for (const auto& g : ghosts) (void)store.remove(peer_store::peer_psk_key(g));

  Removal out;
  out.removed.push_back(id);
  out.removed.insert(out.removed.end(), ghosts.begin(), ghosts.end());
  if (auto saved = persistence::persist_devices(store, *list); !saved) {
    out.result = std::unexpected(saved.error());
    return out;
  }
  if (!revoke.empty())
    if (auto added = persistence::append_revocation(store, revoke); !added) {
      out.result = std::unexpected(added.error());
      return out;
    }
  if (!ghosts.empty())
    log::info(kTarget, "B-10: dropped ghost paired-device rows that shared the removed peer's fingerprint",
              {{"collapsed", ghosts.size()}});
  return out;
}

// Deletes each phone's key and then the whole list entry. Unlike remove_device it adds nothing to
// the revoked list, and blocks already there stay in place.
Removal reset_devices(state::PairingCells& state) {
  std::lock_guard guard(*state.paired_devices_lock);
  auto& store = *state.secret_store;
  auto list = PAIRED_DEVICES.try_load(store);
  // Deleting the list after a failed read would leave every key without its row.
  if (!list) return {{}, std::unexpected(storage_error())};
  Removal out;
  for (const auto& d : *list) {
    (void)store.remove(peer_store::peer_psk_key(d.id));
    out.removed.push_back(d.id);
  }
  if (!store.remove(PAIRED_DEVICES.key)) out.result = std::unexpected(storage_error());
  return out;
}

}  // namespace

// Controls go in a first pass, before white space is judged. A tab is a control, so A, tab, B
// becomes "AB", while A, space, newline, space, B loses the newline and its two spaces then fold
// into one, giving "A B". Bytes that do not decode are kept, and each such piece counts as one
// character towards the limit.
std::string sanitise_display_name(std::string_view name) {
  std::string kept;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto c = utf8::decode(name, pos);
    if (!(c.valid && dropped_from_name(c.code_point))) kept.append(name.substr(pos, c.length));
    pos += c.length;
  }
  const std::string_view trimmed = utf8::trim(kept);
  std::string out;
  std::size_t chars = 0;
  bool in_space = false;
  for (std::size_t pos = 0; pos < trimmed.size() && chars < kMaxDisplayNameChars;) {
    const auto c = utf8::decode(trimmed, pos);
    if (c.valid && utf8::is_unicode_space(c.code_point)) {
      if (!in_space) {
        out += ' ';
        ++chars;
      }
      in_space = true;
    } else {
      out.append(trimmed.substr(pos, c.length));
      ++chars;
      in_space = false;
    }
    pos += c.length;
  }
  return out;
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const Cells<state::PairingCells> pairing_cells;

  list.task(11, "list_paired_devices", [](std::shared_ptr<state::PairingCells> s) -> asio::awaitable<Outcome> {
    auto store = s->secret_store;
    auto devices = co_await runtime::blocking([&] { return PAIRED_DEVICES.try_load(*store); });
    if (!devices) co_return std::unexpected(storage_error());
    auto written = DeviceList::encode(*devices);
    if (!written) co_return std::unexpected(storage_error());
    co_return std::move(*written);
  }, pairing_cells);

  list.task(12, "remove_paired_device",
            [](std::shared_ptr<state::PairingCells> s, std::string id) -> asio::awaitable<Outcome> {
              auto removal = co_await runtime::blocking([&] { return remove_device(*s, id); });
              // Comes before the result check so that a phone whose key was deleted loses its
              // session even when saving the list failed. Moving the ids out leaves removal.result
              // untouched.
              co_await pairing::close_sessions(s->bridge, std::move(removal.removed));
              if (!removal.result) co_return std::unexpected(removal.result.error());
              co_return "null";
            },
            pairing_cells, text("id"));

  list.task(13, "rename_paired_peer",
            [](std::shared_ptr<state::PairingCells> s, std::string device_id,
               std::string new_name) -> asio::awaitable<Outcome> {
              // Cleaned before the check, so a name of nothing but spaces or controls is refused
              // instead of stored empty.
              const std::string name = sanitise_display_name(new_name);
              if (name.empty()) co_return std::unexpected(IpcError(IpcError::Kind::invalid_input));
              co_return co_await runtime::blocking([&]() -> Outcome {
                std::lock_guard guard(*s->paired_devices_lock);
                auto& store = *s->secret_store;
                auto list = PAIRED_DEVICES.try_load(store);
                if (!list) return std::unexpected(storage_error());
                auto it = std::find_if(list->begin(), list->end(),
                                       [&](const PairedDevice& d) { return d.id == device_id; });
                if (it == list->end()) return std::unexpected(IpcError(IpcError::Kind::not_found));
                it->display_name = name;
                if (auto saved = persistence::persist_devices(store, *list); !saved)
                  return std::unexpected(saved.error());
                return "null";
              });
            },
            pairing_cells, text("deviceId"), text("newName"));

  list.task(14, "reset_paired_devices", [](std::shared_ptr<state::PairingCells> s) -> asio::awaitable<Outcome> {
    auto removal = co_await runtime::blocking([&] { return reset_devices(*s); });
    co_await pairing::close_sessions(s->bridge, std::move(removal.removed));
    if (!removal.result) co_return std::unexpected(removal.result.error());
    co_return "null";
  }, pairing_cells);

  list.task(15, "list_revoked_peers", [](std::shared_ptr<state::PairingCells> s) -> asio::awaitable<Outcome> {
    auto store = s->secret_store;
    // Unlike try_load, load hands back a list with no error to check, so this command has no error
    // answer; a failed encoding becomes "[]".
    auto revoked = co_await runtime::blocking([&] { return REVOKED_PEER_FINGERPRINTS.load(*store); });
    co_return storage::typed_repo::SecretJsonRepo<std::string>::encode(revoked).value_or("[]");
  }, pairing_cells);

  list.task(16, "unrevoke_peer",
            [](std::shared_ptr<state::PairingCells> s, std::string fingerprint) -> asio::awaitable<Outcome> {
              // Only hex digits and colons pass: "AB:cd" is accepted, "AB-cd" is not. The check
              // runs before the store is touched.
              if (fingerprint.empty() || fingerprint.size() > kMaxFingerprintBytes ||
                  !std::all_of(fingerprint.begin(), fingerprint.end(), fingerprint_char))
                co_return std::unexpected(IpcError(IpcError::Kind::invalid_input));
              auto store = s->secret_store;
              auto dropped =
                  co_await runtime::blocking([&] { return persistence::drop_revocation(*store, fingerprint); });
              if (!dropped) co_return std::unexpected(dropped.error());
              co_return *dropped ? "true" : "false";
            },
            pairing_cells, text("fingerprint"));

  list.event(network::events::kDeviceOnline);
  list.event(network::events::kDeviceOffline);
}

}  // namespace quorva::ipc::commands::devices
