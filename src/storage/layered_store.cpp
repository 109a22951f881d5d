#include "storage/layered_store.hpp"

#include <string.h>

#include "crypto/sha256.hpp"
#include "diagnostics/log.hpp"
#include "storage/keychain.hpp"

namespace quorva::storage {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::storage::layered_store";

void wipe(std::optional<Bytes>& value) {
  if (value && !value->empty()) ::explicit_bzero(value->data(), value->size());
}

void wipe(StorageResult<std::optional<Bytes>>& result) {
  if (result) wipe(*result);
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

LayeredSecretStore::LayeredSecretStore(std::shared_ptr<SecretStore> kernel, std::shared_ptr<SecretStore> durable)
    : kernel_(std::move(kernel)), durable_(std::move(durable)) {}

std::string_view LayeredSecretStore::layers() const {
  return durable_ ? "kernel keyring, Secret Service" : "kernel keyring";
}

StorageResult<std::optional<Bytes>> LayeredSecretStore::get(std::string_view key) {
  auto hit = kernel_->get(key);
  if (!durable_ || !hit) return hit;
  if (*hit && known_in_sync(key, **hit)) return hit;
  wipe(hit);
  return get_reconciling(key);
}

StorageResult<std::optional<Bytes>> LayeredSecretStore::get_reconciling(std::string_view key) {
  std::lock_guard lock(write_mutex_);
  // Read again under the lock: a write may have landed since.
  auto hit = kernel_->get(key);
  if (!hit) return hit;
  if (*hit) {
    if (!known_in_sync(key, **hit)) {
      auto stored = durable_->get(key);
      if (stored) {
        if (*stored && same(**stored, **hit)) note_in_sync(key, **hit);
        else if (durable_->put(key, **hit)) note_in_sync(key, **hit);
      }
      wipe(stored);
    }
    return hit;
  }
  auto stored = durable_->get(key);
  if (!stored || !*stored) return stored;
  // A failed put-back leaves the kernel without the key, as it was; the next read asks again.
  if (kernel_->put(key, **stored)) note_in_sync(key, **stored);
  return stored;
}

StorageResult<void> LayeredSecretStore::put(std::string_view key, std::span<const std::uint8_t> value) {
  if (!durable_) return kernel_->put(key, value);
  std::lock_guard lock(write_mutex_);
  forget(key);
  if (auto stored = durable_->put(key, value); !stored) return stored;
  if (auto cached = kernel_->put(key, value); !cached) {
    if (auto removed = kernel_->remove(key); !removed) return cached;
    return {};
  }
  note_in_sync(key, value);
  return {};
}

StorageResult<void> LayeredSecretStore::remove(std::string_view key) {
  if (!durable_) return kernel_->remove(key);
  std::lock_guard lock(write_mutex_);
  forget(key);
  if (auto removed = durable_->remove(key); !removed) return removed;
  return kernel_->remove(key);
}

bool LayeredSecretStore::known_in_sync(std::string_view key, std::span<const std::uint8_t> value) {
  // Without a digest nothing is known: the caller checks the durable layer again.
  const auto digest = crypto::Sha256::of(value);
  if (!digest) return false;
  std::lock_guard lock(sync_mutex_);
  auto it = in_sync_.find(key);
  return it != in_sync_.end() && it->second == *digest;
}

void LayeredSecretStore::note_in_sync(std::string_view key, std::span<const std::uint8_t> value) {
  const auto digest = crypto::Sha256::of(value);
  if (!digest) return forget(key);
  std::lock_guard lock(sync_mutex_);
  in_sync_.insert_or_assign(std::string(key), *digest);
}

void LayeredSecretStore::forget(std::string_view key) {
  std::lock_guard lock(sync_mutex_);
  if (auto it = in_sync_.find(key); it != in_sync_.end()) in_sync_.erase(it);
}

std::shared_ptr<LayeredSecretStore> make_secret_backend(const SecretServiceEndpoint& endpoint) {
  auto kernel = std::make_shared<KeychainStore>(endpoint.service);
  const auto probe = probe_secret_service(endpoint);
  std::shared_ptr<SecretStore> durable;
  switch (probe.presence) {
    case SecretServicePresence::absent:
      log::warn(kTarget,
                "no Secret Service on the session bus; secrets are kept in the kernel key store only and "
                "pairings will not survive a reboot",
                {{"reason", probe.detail}});
      break;
    case SecretServicePresence::unknown:
      // Going kernel-only on a guess could later overwrite the durable copies: keep the layer, let it fail.
      log::warn(kTarget, "cannot tell whether a Secret Service exists; keeping it as the durable secret layer",
                {{"error", probe.detail}});
      durable = std::make_shared<SecretServiceStore>(endpoint);
      break;
    case SecretServicePresence::present:
      durable = std::make_shared<SecretServiceStore>(endpoint);
      break;
  }
  auto store = std::make_shared<LayeredSecretStore>(std::move(kernel), std::move(durable));
  log::info(kTarget, "secret store layers active", {{"layers", store->layers()}});
  return store;
}

std::shared_ptr<LayeredSecretStore> make_default_secret_backend() { return make_secret_backend({}); }

}  // namespace quorva::storage
