/*
 * Converts paired devices and their attestations to and from stored JSON, and keeps the list of
 * revoked fingerprints in the secret store. Reading goes by position: read_struct hands the
 * callback an index into the field table, the switch picks the member, and require then checks the
 * indexes that must have been present. The two revocation functions each load the list, change it
 * and save it whole under one process-wide mutex, while persist_devices saves the span it is given
 * without loading or locking.
 */
#include "network/paired_devices.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorva::network::paired_devices {
namespace {

namespace json = storage::json;
using json::assign;

// The order here is the index used by the switch and the require call in DeviceAttestation::read:
// "payload_b64" is 3, for example. Moving a name means changing both.
constexpr std::string_view kAttestationFields[] = {"verdict", "platform", "reason", "payload_b64",
                                                   "received_unix"};
constexpr json::StructSpec kAttestationSpec{"DeviceAttestation", kAttestationFields, 5, 1};

// PairedDevice::read depends on these positions in the same way; "attestation", at index 6, is the
// one its default branch handles.
constexpr std::string_view kDeviceFields[] = {"id",          "display_name",        "last_seen_unix", "online",
                                              "fingerprint", "fingerprint_version", "attestation"};
constexpr json::StructSpec kDeviceSpec{"PairedDevice", kDeviceFields, 7, 5};

// Serialises every read-modify-write of the revocation list in this process.
std::mutex& revocations_lock() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static std::mutex lock;
  return lock;
}

}  // namespace

void DeviceAttestation::write(json::Writer& w) const {
  w.begin_object();
  w.key("verdict").string(verdict);
  w.key("platform").string(platform);
  // An absent optional leaves its key out instead of writing null; read accepts that because only
  // index 0 is required.
  if (reason) w.key("reason").string(*reason);
  if (payload_b64) w.key("payload_b64").string(*payload_b64);
  w.key("received_unix").integer(received_unix);
  w.end_object();
}

json::Result<DeviceAttestation> DeviceAttestation::read(const json::Reader& rd, const json::Node& node) {
  DeviceAttestation a;
  auto seen = json::read_struct(rd, node, kAttestationSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(a.verdict, rd.string(n));
      case 1: return assign(a.platform, rd.string(n));
      case 2: return assign(a.reason, rd.opt_string(n));
      case 3: return assign(a.payload_b64, rd.opt_string(n));
      default: return assign(a.received_unix, rd.integer<std::int64_t>(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Only "verdict" must be present. Without "platform" or "received_unix" the record still loads,
  // with those members as default construction left them.
  if (auto e = json::require(rd, node, kAttestationSpec, *seen, {0})) return std::unexpected(*e);
  return a;
}

void PairedDevice::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("display_name").string(display_name);
  w.key("last_seen_unix").integer(last_seen_unix);
  w.key("online").boolean(online);
  w.key("fingerprint").string(fingerprint);
  w.key("fingerprint_version").unsigned_integer(fingerprint_version);
  if (attestation) {
    w.key("attestation");
    attestation->write(w);
  }
  w.end_object();
}

json::Result<PairedDevice> PairedDevice::read(const json::Reader& rd, const json::Node& node) {
  PairedDevice d;
  auto seen = json::read_struct(rd, node, kDeviceSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(d.id, rd.string(n));
      case 1: return assign(d.display_name, rd.string(n));
      case 2: return assign(d.last_seen_unix, rd.integer<std::int64_t>(n));
      case 3: return assign(d.online, rd.boolean(n));
      case 4: return assign(d.fingerprint, rd.string(n));
      case 5: return assign(d.fingerprint_version, rd.integer<std::uint32_t>(n));
      default:
        return assign(d.attestation, rd.optional(n, [&](const json::Node& x) { return DeviceAttestation::read(rd, x); }));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Indexes 0 to 4 are "id" to "fingerprint". A record lacking "fingerprint_version" or
  // "attestation" still loads, although write puts the version in every record.
  if (auto e = json::require(rd, node, kDeviceSpec, *seen, {0, 1, 2, 3, 4})) return std::unexpected(*e);
  return d;
}

storage::StorageResult<void> persist_devices(storage::SecretStore& store, std::span<const PairedDevice> devices) {
  return PAIRED_DEVICES.save(store, devices);
}

// Adding a fingerprint that is already listed succeeds without a save, so repeating the call is
// harmless. An empty one is ignored and also reported as success.
storage::StorageResult<void> append_revocation(storage::SecretStore& store, std::string_view fingerprint) {
  if (fingerprint.empty()) return {};
  // Held from load to save: otherwise two threads could load the same list, and the later save
  // would drop the other's fingerprint.
  std::lock_guard guard(revocations_lock());
  auto list = REVOKED_PEER_FINGERPRINTS.try_load(store);
  // Stopping on a failed load keeps a list that could not be read from being overwritten by one
  // holding just the new entry.
  if (!list) return std::unexpected(list.error());
  if (std::find(list->begin(), list->end(), fingerprint) != list->end()) return {};
  list->emplace_back(fingerprint);
  return REVOKED_PEER_FINGERPRINTS.save(store, *list);
}

// The result is true only when an entry was removed and the shorter list was saved; false means
// there was nothing to remove, which is not an error.
storage::StorageResult<bool> drop_revocation(storage::SecretStore& store, std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  std::lock_guard guard(revocations_lock());
  auto list = REVOKED_PEER_FINGERPRINTS.try_load(store);
  if (!list) return std::unexpected(list.error());
  // Removes every match, not just the first: dropping "a" from "a", "b", "a" leaves "b" and
  // returns 2.
  const auto removed = std::erase(*list, fingerprint);
  if (removed == 0) return false;
  if (auto saved = REVOKED_PEER_FINGERPRINTS.save(store, *list); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace quorva::network::paired_devices
