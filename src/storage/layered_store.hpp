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
// Kernel-only mode (no durable layer) is chosen at start when no Secret Service exists on the session bus
// (nobody owns the name and the bus cannot start it), or when the service has no default keyring yet: then
// the service is asked, in the background, to create one (the desktop's own prompt), and once it exists
// every key the kernel holds is written to it and both layers run from then on. A prompt the user
// dismissed is remembered in a marker file outside the keyring and not shown at later starts; the start-up
// warning then says how to create the keyring by hand. A Secret Service whose
// default keyring exists but is locked, slow or failing is not bypassed: a read of a key the kernel lacks
// and every write fail, so nothing is written that the durable layer would not have.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "storage/secret_service_store.hpp"
#include "storage/secret_store.hpp"

namespace quorva::storage {

// What the durable layer is doing.
enum class DurableLayer : std::uint8_t {
  none,      // no Secret Service: kernel only
  awaiting,  // the service has no default keyring yet: kernel only until it is created
  active,    // both layers
  locked,    // both layers, but the default keyring was locked at start
};

class LayeredSecretStore final : public SecretStore {
 public:
  // `durable` null: kernel-only mode (`state` none or awaiting).
  LayeredSecretStore(std::shared_ptr<SecretStore> kernel, std::shared_ptr<SecretStore> durable,
                     DurableLayer state = DurableLayer::active);
  ~LayeredSecretStore() override;
  LayeredSecretStore(const LayeredSecretStore&) = delete;
  LayeredSecretStore& operator=(const LayeredSecretStore&) = delete;

  // Stopped when the store goes: ends a background wait for a keyring.
  std::stop_token lifetime() const { return lifetime_.get_token(); }

  bool has_durable_layer() const;
  DurableLayer durable_state() const { return state_.load(); }
  // Whether the last read failed (a read that succeeds clears it): the store cannot be relied on now.
  bool reads_failing() const { return reads_failing_.load(); }
  // "kernel keyring, Secret Service" or "kernel keyring".
  std::string_view layers() const;

  // Leaves kernel-only mode: writes the kernel's value of every key in `kernel_keys` and of every key this
  // store wrote or read since it started to `durable`, then runs both layers. Keys whose copy failed are
  // copied up on their next read. Returns how many keys were copied and how many failed.
  struct Attached {
    std::size_t copied = 0;
    std::size_t failed = 0;
  };
  Attached attach_durable(std::shared_ptr<SecretStore> durable, const std::vector<std::string>& kernel_keys);

  StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  StorageResult<std::optional<Bytes>> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;

 private:
  using Digest = std::array<std::uint8_t, 32>;

  StorageResult<std::optional<Bytes>> read(std::string_view key);
  StorageResult<std::optional<Bytes>> get_reconciling(std::string_view key);
  bool known_in_sync(std::string_view key, std::span<const std::uint8_t> value);
  void note_in_sync(std::string_view key, std::span<const std::uint8_t> value);
  void forget(std::string_view key);

  std::shared_ptr<SecretStore> durable() const;
  void note_touched(std::string_view key, bool present);

  const std::shared_ptr<SecretStore> kernel_;
  // Set once more when a default keyring appears (attach_durable), under both `write_mutex_` and
  // `durable_mutex_`.
  std::shared_ptr<SecretStore> durable_;
  mutable std::mutex durable_mutex_;
  std::atomic<DurableLayer> state_;
  std::atomic<bool> reads_failing_{false};
  // Writes, copy-ups and put-backs one at a time, so a read that repairs one layer never undoes a
  // concurrent write.
  std::mutex write_mutex_;
  // While kernel-only and awaiting a keyring: the keys written or read with a value (under write_mutex_).
  std::set<std::string, std::less<>> touched_;
  std::stop_source lifetime_;
  // Keys whose value this process has seen equal in both layers (digest of the value), so a kernel hit
  // asks the Secret Service once per key and value, not on every read.
  std::mutex sync_mutex_;
  std::map<std::string, Digest, std::less<>> in_sync_;
};

// The file, in the app data directory, whose presence says the user dismissed the prompt for a default
// keyring. Older versions never look at it; deleting it brings the prompt back at the next start.
inline constexpr std::string_view kKeyringPromptDismissedFile = "keyring-prompt-dismissed";

// Decides the layers (probing the session bus within the endpoint's time-out), logs which are active and,
// in kernel-only mode, one WARN that pairings will not survive a reboot. When the Secret Service has no
// default keyring, a background thread asks it for one (waiting `endpoint.prompt_timeout` for the user)
// and attaches it, unless `prompt_dismissed_marker` names a file that exists; a prompt the user dismisses
// creates that file. Without a marker path the prompt is shown at every start. Both layers use
// `endpoint.service`.
std::shared_ptr<LayeredSecretStore> make_secret_backend(
    const SecretServiceEndpoint& endpoint,
    std::optional<std::filesystem::path> prompt_dismissed_marker = std::nullopt);

// The program's backend: service "com.quorva.desktop" on the user's session bus, the marker in the app
// data directory. The program entry calls it once and hands the result to AppState::boot.
std::shared_ptr<LayeredSecretStore> make_default_secret_backend();

}  // namespace quorva::storage
