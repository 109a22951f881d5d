#pragma once
// The program's secret backend: the kernel key store, where values are read first, over the Secret
// Service, which keeps them across reboots (the kernel drops its keys at every reboot). The chunking
// store sits above this one, so both layers hold the same small entries.
//
//   get     kernel first. Absent there: read the Secret Service and put the value back into the kernel.
//           A kernel hit that the Secret Service does not hold (or holds differently) is copied up, so
//           values written while no Secret Service ran survive the next reboot; that copy is best effort
//           and never fails the read.
//   put     Secret Service first, then the kernel. A Secret Service failure fails the put and leaves the
//   remove  kernel untouched. When the kernel write of a put then fails, the kernel key is deleted, so a
//           stale copy never shadows the durable one (the put succeeds: reads come from the Secret
//           Service); if even that delete fails, the put fails.
//
// Kernel-only mode (no durable layer) is chosen once, at start, and only when no Secret Service exists
// on the session bus (nobody owns the name and the bus cannot start it). A Secret Service that exists
// but is locked, slow or failing is not bypassed: a read of a key the kernel lacks and every write fail,
// so nothing is written that the durable layer would not have.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/secret_service_store.hpp"
#include "storage/secret_store.hpp"

namespace quorva::storage {

class LayeredSecretStore final : public SecretStore {
 public:
  // `durable` null: kernel-only mode.
  LayeredSecretStore(std::shared_ptr<SecretStore> kernel, std::shared_ptr<SecretStore> durable);

  bool has_durable_layer() const { return durable_ != nullptr; }
  // "kernel keyring, Secret Service" or "kernel keyring".
  std::string_view layers() const;

  StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  StorageResult<std::optional<Bytes>> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;

 private:
  using Digest = std::array<std::uint8_t, 32>;

  StorageResult<std::optional<Bytes>> get_reconciling(std::string_view key);
  bool known_in_sync(std::string_view key, std::span<const std::uint8_t> value);
  void note_in_sync(std::string_view key, std::span<const std::uint8_t> value);
  void forget(std::string_view key);

  const std::shared_ptr<SecretStore> kernel_;
  const std::shared_ptr<SecretStore> durable_;
  // Writes, copy-ups and put-backs one at a time, so a read that repairs one layer never undoes a
  // concurrent write.
  std::mutex write_mutex_;
  // Keys whose value this process has seen equal in both layers (digest of the value), so a kernel hit
  // asks the Secret Service once per key and value, not on every read.
  std::mutex sync_mutex_;
  std::map<std::string, Digest, std::less<>> in_sync_;
};

// Decides the layers once (probing the session bus within the endpoint's time-out), logs which are active
// and, in kernel-only mode, one WARN that pairings will not survive a reboot. Both layers use
// `endpoint.service`.
std::shared_ptr<LayeredSecretStore> make_secret_backend(const SecretServiceEndpoint& endpoint);

// The program's backend: service "com.quorva.desktop" on the user's session bus. The program entry calls
// it once and hands the result to AppState::boot.
std::shared_ptr<LayeredSecretStore> make_default_secret_backend();

}  // namespace quorva::storage
