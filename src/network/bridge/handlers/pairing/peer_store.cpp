/*
 * Keeps the stored list of paired phones in step with three other records: each phone's key entry,
 * the entry of unconfirmed ids and the revocation list. The functions load the rows through
 * PAIRED_DEVICES, change them in memory and save the whole list, and only then remove key entries,
 * so a failed save leaves the old rows with their keys. Functions that take a BridgeRuntimeContext
 * lock the paired-devices lock themselves, while those that take a bare SecretStore leave that to
 * the caller. Rows are matched by device id or by keyed fingerprint; the second recognises one
 * phone that paired under several ids.
 */
#include "network/bridge/handlers/pairing/peer_store.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/fingerprint.hpp"
#include "diagnostics/log.hpp"
#include "network/bridge/handlers/pairing/revocation.hpp"
#include "network/paired_devices.hpp"

namespace quorva::network::bridge::handlers::pairing::peer_store {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::pairing::peer_store";

using framing::BridgeServerError;
using paired_devices::PairedDevice;
using paired_devices::PAIRED_DEVICES;

// Both parts are needed: version 2 with an empty fingerprint is not keyed, and neither is version
// 1 with a filled one. Without the second test, two empty fingerprints would compare equal and
// join unrelated phones.
bool keyed(const PairedDevice& d) {
  return d.fingerprint_version >= kKeyedFingerprintVersion && !d.fingerprint.empty();
}

// The default name counts as no name, so a placeholder is never carried over in place of a real
// one.
bool name_given(const std::string& name) {
  return !name.empty() && name != kDefaultDisplayName;
}

BridgeServerError store_error(const storage::StorageError& e) {
  return BridgeServerError::backend(e.message());
}

// The unconfirmed ids; none when the entry is absent. A malformed entry reads as empty (logged).
storage::StorageResult<std::vector<std::string>> read_unconfirmed(storage::SecretStore& store) {
  auto raw = store.get(kUnconfirmedPeersKey);
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::string> ids;
  if (!*raw) return ids;
  // With exceptions turned off, text that is not JSON gives a discarded value, which fails
  // is_array, so broken text and a wrong JSON type end in the same branch.
  auto parsed = nlohmann::json::parse(storage::as_text(**raw), nullptr, false);
  if (!parsed.is_array()) {
    log::warn(kTarget, "unconfirmed-peer entry unreadable; ignoring it");
    return ids;
  }
  // Elements that are not strings are skipped, because get<std::string> would throw on them: ["a",
  // 7, "b"] gives a and b.
  for (const auto& v : parsed)
    if (v.is_string()) ids.push_back(v.get<std::string>());
  return ids;
}

storage::StorageResult<void> write_unconfirmed(storage::SecretStore& store, const std::vector<std::string>& ids) {
  // An empty list removes the entry instead of storing "[]", so no entry is left behind once the
  // last id is taken off.
  if (ids.empty()) return store.remove(kUnconfirmedPeersKey);
  return store.put_text(kUnconfirmedPeersKey, nlohmann::json(ids).dump());
}

// The caller holds the paired-devices lock.
framing::Result<> drop_unconfirmed_locked(storage::SecretStore& store, std::string_view device_id) {
  auto ids = read_unconfirmed(store);
  if (!ids) return std::unexpected(store_error(ids.error()));
  // The size shows whether the erase found the id. Without a match nothing is written, so removing
  // a phone that was confirmed long ago costs no extra save.
  const auto before = ids->size();
  std::erase(*ids, device_id);
  if (ids->size() == before) return {};
  if (auto saved = write_unconfirmed(store, *ids); !saved) return std::unexpected(store_error(saved.error()));
  return {};
}

}  // namespace

framing::Result<> mark_unconfirmed(const BridgeRuntimeContext& context, std::string_view device_id) {
  std::lock_guard lock(*context.paired_devices_lock);
  auto& store = *context.secret_store;
  auto ids = read_unconfirmed(store);
  if (!ids) return std::unexpected(store_error(ids.error()));
  // Marking the same id twice leaves it in the list once; the list is written back either way.
  if (std::find(ids->begin(), ids->end(), device_id) == ids->end()) ids->emplace_back(device_id);
  if (auto saved = write_unconfirmed(store, *ids); !saved) return std::unexpected(store_error(saved.error()));
  return {};
}

framing::Result<> clear_unconfirmed(const BridgeRuntimeContext& context, std::string_view device_id) {
  std::lock_guard lock(*context.paired_devices_lock);
  return drop_unconfirmed_locked(*context.secret_store, device_id);
}

std::vector<std::string> remove_unconfirmed_at_boot(storage::SecretStore& store) {
  auto ids = read_unconfirmed(store);
  if (!ids) {
    log::warn(kTarget, "unconfirmed-peer entry unreadable at start-up; kept for the next start",
              {{"error", ids.error().message()}});
    return {};
  }
  if (ids->empty()) {
    (void)store.remove(kUnconfirmedPeersKey);
    return {};
  }
  auto loaded = PAIRED_DEVICES.try_load(store);
  if (!loaded) {
    log::warn(kTarget, "paired_devices unreadable at start-up; unconfirmed phones kept for the next start",
              {{"error", loaded.error().message()}});
    return {};
  }
  // A marked id may have no row, for instance when the process stopped after mark_unconfirmed but
  // before persist_paired_peer, or after an earlier start had saved the rows. The save is skipped
  // then, but the key entries and the marks are still removed below.
  const auto rows = loaded->size();
  std::erase_if(*loaded, [&](const PairedDevice& d) {
    return std::find(ids->begin(), ids->end(), d.id) != ids->end();
  });
  if (loaded->size() != rows) {
    if (auto saved = PAIRED_DEVICES.save(store, *loaded); !saved) {
      log::warn(kTarget, "paired_devices not saved at start-up; unconfirmed phones kept for the next start",
                {{"error", saved.error().message()}});
      return {};
    }
  }
  for (const auto& id : *ids) {
    (void)store.remove(peer_psk_key(id));
    log::info(kTarget, "removed a phone that never confirmed its pairing", {{"device_id", id}});
  }
  // The entry goes last because it is what lets an interrupted clean-up be repeated at the next
  // start. Removed earlier, it could leave key entries that no record names any more.
  if (auto removed = store.remove(kUnconfirmedPeersKey); !removed)
    log::warn(kTarget, "unconfirmed-peer entry not removed", {{"error", removed.error().message()}});
  // The vector sits inside the expected, so it needs an explicit move; a plain return of *ids
  // would copy it.
  return std::move(*ids);
}

std::string peer_psk_key(std::string_view device_id) {
  return "peer_psk_v1:" + std::string(device_id);
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time, hence the cut to 0. Fractions are
  // dropped: 1.9 seconds gives 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Works in one locked pass: check the revocation list, find what to inherit, drop the rows being
// replaced, append the new row and save. Each refusal comes before the save, so a refused pairing
// leaves the stored list as it was.
framing::Result<> persist_paired_peer(const BridgeRuntimeContext& context, std::string_view device_id,
                                      const crypto::Key32& remote_static, bool allow_revoked) {
  std::lock_guard lock(*context.paired_devices_lock);
  auto& store = *context.secret_store;
  // Derived from the key itself, so the revocation check, the search for earlier rows and the
  // stored row all use the same value.
  const std::string fp = crypto::fingerprint(remote_static);

  if (!allow_revoked) {
    auto revoked = revocation::is_fingerprint_revoked(context, fp);
    if (!revoked) return std::unexpected(revoked.error());
    if (*revoked) {
      log::info(kTarget, "persist_paired_peer refused: peer fingerprint is on the revocation list",
                {{"fingerprint", fp}});
      return std::unexpected(BridgeServerError{BridgeServerError::Kind::peer_revoked, fp, 0});
    }
  }

  auto loaded = PAIRED_DEVICES.try_load(store);
  if (!loaded) return std::unexpected(store_error(loaded.error()));
  std::vector<PairedDevice> list = std::move(*loaded);
  const auto now = static_cast<std::int64_t>(unix_now());

  // The latest earlier row of the same key; on equal times the later one in the list.
  const PairedDevice* ghost = nullptr;
  // With times 100, 250 and 250 the third row wins, because >= lets an equal later row replace the
  // one found before.
  for (const auto& d : list)
    if (keyed(d) && d.fingerprint == fp && (!ghost || d.last_seen_unix >= ghost->last_seen_unix)) ghost = &d;
  std::string name(kDefaultDisplayName);
  std::optional<paired_devices::DeviceAttestation> attestation;
  // ghost points into list, so the name and attestation have to be copied out here, before the
  // loop below moves rows away.
  if (ghost) {
    if (name_given(ghost->display_name)) name = ghost->display_name;
    attestation = ghost->attestation;
  }

  std::vector<std::string> ghost_ids;
  std::vector<PairedDevice> kept;
  kept.reserve(list.size() + 1);
  for (auto& d : list) {
    // A row is dropped when it has the new id or the new key. Only ids other than device_id are
    // collected, because the key entry under device_id belongs to the phone being stored and must
    // not be removed with the ghosts.
    const bool same_id = d.id == device_id;
    if (same_id || (keyed(d) && d.fingerprint == fp)) {
      if (!same_id && std::find(ghost_ids.begin(), ghost_ids.end(), d.id) == ghost_ids.end())
        ghost_ids.push_back(d.id);
      continue;
    }
    kept.push_back(std::move(d));
  }

  // Counted after the replaced rows are gone, so a known phone can pair again when the list is
  // full: of 8 rows one is its own, 7 are kept, and the new row makes 8 again.
  if (kept.size() >= kMaxPairedDevices) {
    log::info(kTarget, "persist_paired_peer refused: max paired devices reached",
              {{"paired_count", kept.size()}, {"cap", kMaxPairedDevices}});
    return std::unexpected(BridgeServerError::of(BridgeServerError::Kind::too_many_paired_devices));
  }

  PairedDevice row;
  row.id = std::string(device_id);
  row.display_name = std::move(name);
  row.fingerprint = fp;
  row.fingerprint_version = kKeyedFingerprintVersion;
  row.last_seen_unix = now;
  row.online = false;
  row.attestation = std::move(attestation);
  kept.push_back(std::move(row));

  // Saving comes before the key removals below: if it fails, the earlier rows are still stored and
  // still need their keys.
  if (auto saved = PAIRED_DEVICES.save(store, kept); !saved)
    return std::unexpected(store_error(saved.error()));

  for (const auto& id : ghost_ids) (void)store.remove(peer_psk_key(id));
  if (!ghost_ids.empty())
    log::info(kTarget, "collapsed ghost paired-device rows for re-pairing peer",
              {{"collapsed", ghost_ids.size()}});
  return {};
}

// Goes through the rows once, setting rows without a keyed fingerprint aside and holding one row
// per fingerprint, then repairs names and saves. The result puts the set-aside rows first, so the
// order can change when something was collapsed.
DedupeResult dedupe_paired_devices(storage::SecretStore& store) {
  auto loaded = PAIRED_DEVICES.try_load(store);
  if (!loaded) {
    log::warn(kTarget, "failed to read paired_devices for dedupe", {{"error", loaded.error().message()}});
    return {};
  }
  const std::vector<PairedDevice>& list = *loaded;

  std::vector<PairedDevice> legacy;
  std::vector<PairedDevice> retained;             // one per fingerprint, in order of first appearance
  std::map<std::string, std::size_t> slot;        // fingerprint -> index in retained
  std::map<std::string, std::string> given_name;  // fingerprint -> first given name
  std::vector<std::string> removed;
  for (const auto& d : list) {
    if (!keyed(d)) {
      legacy.push_back(d);
      continue;
    }
    // Names are collected from dropped rows too; try_emplace keeps the first one found for a
    // fingerprint.
    if (name_given(d.display_name)) given_name.try_emplace(d.fingerprint, d.display_name);
    auto it = slot.find(d.fingerprint);
    if (it == slot.end()) {
      slot.emplace(d.fingerprint, retained.size());
      retained.push_back(d);
      continue;
    }
    // A newer row takes over the slot in place, so the indexes in the map stay valid. With times
    // 10, 20 and 20 the second row replaces the first, and the third is dropped because it is not
    // strictly later.
    PairedDevice& held = retained[it->second];
    if (d.last_seen_unix > held.last_seen_unix) {
      removed.push_back(held.id);
      held = d;
    } else {
      removed.push_back(d.id);
    }
  }
  for (auto& d : retained) {
    if (name_given(d.display_name)) continue;
    if (auto n = given_name.find(d.fingerprint); n != given_name.end()) d.display_name = n->second;
  }

  std::vector<PairedDevice> out = std::move(legacy);
  out.insert(out.end(), retained.begin(), retained.end());
  // Equal sizes mean nothing was collapsed, so the regrouped order is not written back.
  if (out.size() >= list.size()) return {list.size(), 0};

  if (auto saved = PAIRED_DEVICES.save(store, out); !saved) {
    log::warn(kTarget, "failed to persist deduped paired_devices blob", {{"error", saved.error().message()}});
    return {list.size(), 0};
  }
  // A dropped row's id may still be used by a row that stays, for example one without a keyed
  // fingerprint. Its key entry must then survive, so the ids are checked against the final list.
  std::set<std::string> still_there;
  for (const auto& d : out) still_there.insert(d.id);
  for (const auto& id : removed)
    if (!still_there.contains(id)) (void)store.remove(peer_psk_key(id));
  return {out.size(), list.size() - out.size()};
}

void set_device_reachability(const BridgeRuntimeContext& context, std::string_view device_id, bool online) {
  std::lock_guard lock(*context.paired_devices_lock);
  auto& store = *context.secret_store;
  auto loaded = PAIRED_DEVICES.try_load(store);
  if (!loaded) {
    log::warn(kTarget, "failed to persist paired device reachability", {{"error", loaded.error().message()}});
    return;
  }
  auto it =
      std::find_if(loaded->begin(), loaded->end(), [&](const PairedDevice& d) { return d.id == device_id; });
  if (it == loaded->end()) return;
  it->online = online;
  // The time moves on going offline as well as online. persist_paired_peer and
  // dedupe_paired_devices compare it to choose the most recent row of a key.
  it->last_seen_unix = static_cast<std::int64_t>(unix_now());
  if (auto saved = PAIRED_DEVICES.save(store, *loaded); !saved)
    log::warn(kTarget, "failed to persist paired device reachability", {{"error", saved.error().message()}});
}

framing::Result<> remove_paired_peer_inner(const BridgeRuntimeContext& context, std::string_view device_id,
                                           bool revoke) {
  std::lock_guard lock(*context.paired_devices_lock);
  auto& store = *context.secret_store;
  auto loaded = PAIRED_DEVICES.try_load(store);
  if (!loaded) return std::unexpected(store_error(loaded.error()));

  // The fingerprint has to be taken before the rows are erased. It stays empty when no revocation
  // was asked for, no row was found or the first row is not keyed, and the last step is then
  // skipped.
  std::string revoke_fp;
  if (revoke) {
    auto first = std::find_if(loaded->begin(), loaded->end(),
                              [&](const PairedDevice& d) { return d.id == device_id; });
    if (first != loaded->end() && keyed(*first)) revoke_fp = first->fingerprint;
  }
  std::erase_if(*loaded, [&](const PairedDevice& d) { return d.id == device_id; });
  if (auto saved = PAIRED_DEVICES.save(store, *loaded); !saved)
    return std::unexpected(store_error(saved.error()));

  (void)store.remove(peer_psk_key(device_id));
  // The rows are already gone from the store at this point, so failures from here on are logged
  // and the call still reports success. The _locked variant is used because this function already
  // holds the lock.
  if (auto unmarked = drop_unconfirmed_locked(store, device_id); !unmarked)
    log::warn(kTarget, "failed to clear the unconfirmed mark of a removed peer",
              {{"error", unmarked.error().display()}});
  if (!revoke_fp.empty()) {
    if (auto added = revocation::append_to_revocation_list(context, revoke_fp); !added)
      log::warn(kTarget, "failed to persist revocation entry; remove proceeded",
                {{"error", added.error().display()}});
  }
  return {};
}

framing::Result<bool> upgrade_legacy_fingerprint(const BridgeRuntimeContext& context,
                                                 std::string_view device_id, std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  std::lock_guard lock(*context.paired_devices_lock);
  auto& store = *context.secret_store;
  auto loaded = PAIRED_DEVICES.try_load(store);
  if (!loaded) return std::unexpected(store_error(loaded.error()));
  auto it =
      std::find_if(loaded->begin(), loaded->end(), [&](const PairedDevice& d) { return d.id == device_id; });
  // A keyed row is left alone, so a fingerprint already in use is never replaced here. Once
  // upgraded, the row takes part in matching by fingerprint in the other functions.
  if (it == loaded->end() || keyed(*it)) return false;
  it->fingerprint = std::string(fingerprint);
  it->fingerprint_version = kKeyedFingerprintVersion;
  if (auto saved = PAIRED_DEVICES.save(store, *loaded); !saved)
    return std::unexpected(store_error(saved.error()));
  return true;
}

}  // namespace quorva::network::bridge::handlers::pairing::peer_store
