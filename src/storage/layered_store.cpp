/*
 * Layers two secret stores: a kernel key store that answers reads first and a durable store that
 * takes writes first. A kernel hit whose digest is already recorded returns without asking the
 * durable layer; other reads go through a locked path that repairs whichever layer lacks the
 * value. Writes, repairs and the late attachment of a durable layer share one mutex, while the
 * durable pointer and the digest map have small locks of their own. The factory functions at the
 * end probe the session bus, choose the starting state and may start a detached thread that
 * attaches the durable layer later.
 */
#include "storage/layered_store.hpp"

#include <string.h>

#include <thread>

#include "config/paths.hpp"
#include "crypto/sha256.hpp"
#include "diagnostics/log.hpp"
#include "storage/atomic_write.hpp"
#include "storage/keychain.hpp"

namespace quorva::storage {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::storage::layered_store";

// explicit_bzero is used because a plain memset just before the buffer is freed may be optimised
// away. The optional stays engaged and keeps its size; only its bytes become zero.
void wipe(std::optional<Bytes>& value) {
  if (value && !value->empty()) ::explicit_bzero(value->data(), value->size());
}

void wipe(StorageResult<std::optional<Bytes>>& result) {
  if (result) wipe(*result);
}

// The four-iterator std::equal also compares lengths, so {1, 2} does not match {1, 2, 3}.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Corrects a `state` that contradicts the pointer: a null layer passed with `active` becomes
// `none`, and a real layer passed with `awaiting` becomes `active`. The test reads the member
// durable_, which is declared before state_ and so already set; the parameter has been moved from
// by then.
LayeredSecretStore::LayeredSecretStore(std::shared_ptr<SecretStore> kernel, std::shared_ptr<SecretStore> durable,
                                       DurableLayer state)
    : kernel_(std::move(kernel)),
      durable_(std::move(durable)),
      state_(durable_ ? (state == DurableLayer::locked ? DurableLayer::locked : DurableLayer::active)
                      : (state == DurableLayer::awaiting ? DurableLayer::awaiting : DurableLayer::none)) {}

LayeredSecretStore::~LayeredSecretStore() { lifetime_.request_stop(); }

// Hands out a counted copy, so a caller works with one layer throughout its operation even if
// attach_durable sets the pointer meanwhile.
std::shared_ptr<SecretStore> LayeredSecretStore::durable() const {
  std::lock_guard lock(durable_mutex_);
  return durable_;
}

bool LayeredSecretStore::has_durable_layer() const { return durable() != nullptr; }

std::string_view LayeredSecretStore::layers() const {
  return has_durable_layer() ? "kernel keyring, Secret Service" : "kernel keyring";
}

// Callers hold write_mutex_, which guards touched_. The state is tested here, under that lock,
// because an attachment may have finished while the caller waited for it.
void LayeredSecretStore::note_touched(std::string_view key, bool present) {
  if (state_.load() != DurableLayer::awaiting) return;
  auto it = touched_.find(key);
  if (present && it == touched_.end()) touched_.emplace(key);
  else if (!present && it != touched_.end()) touched_.erase(it);
}

// A key that is simply absent is a successful read and clears the flag; only an error sets it.
StorageResult<std::optional<Bytes>> LayeredSecretStore::get(std::string_view key) {
  auto result = read(key);
  reads_failing_.store(!result.has_value());
  return result;
}

StorageResult<std::optional<Bytes>> LayeredSecretStore::read(std::string_view key) {
  auto durable_layer = durable();
  auto hit = kernel_->get(key);
  if (!durable_layer) {
    if (hit && *hit && state_.load() == DurableLayer::awaiting) {
      std::lock_guard lock(write_mutex_);
      note_touched(key, true);
    }
    return hit;
  }
  // A kernel error is returned as it is. Only a kernel that answers "absent" leads to the durable
  // layer.
  if (!hit) return hit;
  // The common path: no write lock and no call to the durable layer.
  if (*hit && known_in_sync(key, **hit)) return hit;
  // The locked path reads its own copy, so this one is zeroed before it is dropped.
  wipe(hit);
  return get_reconciling(key);
}

StorageResult<std::optional<Bytes>> LayeredSecretStore::get_reconciling(std::string_view key) {
  std::lock_guard lock(write_mutex_);
  // Not null here: read() calls this method only after seeing a layer, and a layer once set is
  // never taken away.
  const auto durable_layer = durable();
  // Read again under the lock: a write may have landed since.
  auto hit = kernel_->get(key);
  if (!hit) return hit;
  if (*hit) {
    if (!known_in_sync(key, **hit)) {
      // The kernel's value wins when the two differ. If the durable read or the copy-up fails, no
      // digest is recorded, so the caller still gets the kernel's value and the next read tries
      // the repair again.
      auto stored = durable_layer->get(key);
      if (stored) {
        if (*stored && same(**stored, **hit)) note_in_sync(key, **hit);
        else if (durable_layer->put(key, **hit)) note_in_sync(key, **hit);
      }
      wipe(stored);
    }
    return hit;
  }
  // With nothing in the kernel, the durable layer's answer is the result, whether a value, absent
  // or an error.
  auto stored = durable_layer->get(key);
  if (!stored || !*stored) return stored;
  // A failed put-back leaves the kernel without the key, as it was; the next read asks again.
  if (kernel_->put(key, **stored)) note_in_sync(key, **stored);
  return stored;
}

StorageResult<void> LayeredSecretStore::put(std::string_view key, std::span<const std::uint8_t> value) {
  std::lock_guard lock(write_mutex_);
  const auto durable_layer = durable();
  if (!durable_layer) {
    auto cached = kernel_->put(key, value);
    if (cached) note_touched(key, true);
    return cached;
  }
  // The digest goes before either layer changes, so a put that fails part-way leaves no record
  // claiming that the layers agree.
  forget(key);
  if (auto stored = durable_layer->put(key, value); !stored) return stored;
  if (auto cached = kernel_->put(key, value); !cached) {
    // If the delete fails too, the caller gets the error of the kernel write, not that of the
    // delete.
    if (auto removed = kernel_->remove(key); !removed) return cached;
    return {};
  }
  note_in_sync(key, value);
  return {};
}

StorageResult<void> LayeredSecretStore::remove(std::string_view key) {
  std::lock_guard lock(write_mutex_);
  const auto durable_layer = durable();
  if (!durable_layer) {
    auto removed = kernel_->remove(key);
    if (removed) note_touched(key, false);
    return removed;
  }
  // Should the removal fail part-way, the next kernel hit is compared with the durable layer
  // again.
  forget(key);
  if (auto removed = durable_layer->remove(key); !removed) return removed;
  return kernel_->remove(key);
}

// Holds write_mutex_ from the first copy to the state change, so no put or remove can fall between
// copying a key and switching layers. Returns zero counts when the new layer is null or one is
// already attached.
LayeredSecretStore::Attached LayeredSecretStore::attach_durable(std::shared_ptr<SecretStore> durable_layer,
                                                               const std::vector<std::string>& kernel_keys) {
  Attached out;
  std::lock_guard lock(write_mutex_);
  if (durable() != nullptr || !durable_layer) return out;
  // The set merges both sources without duplicates: touched a, b and listed b, c give three keys,
  // each copied once.
  std::set<std::string, std::less<>> keys = std::move(touched_);
  touched_.clear();
  keys.insert(kernel_keys.begin(), kernel_keys.end());
  for (const auto& key : keys) {
    auto value = kernel_->get(key);
    // A key that is gone or cannot be read counts as neither copied nor failed.
    if (!value || !*value) continue;
    if (durable_layer->put(key, **value)) {
      note_in_sync(key, **value);
      ++out.copied;
    } else {
      ++out.failed;
    }
    wipe(*value);
  }
  {
    // This lock covers only the assignment, so durable() is not blocked during the copying above.
    std::lock_guard swap(durable_mutex_);
    durable_ = std::move(durable_layer);
  }
  state_.store(DurableLayer::active);
  return out;
}

// Compares SHA-256 digests, so the map holds no secret values. The hash is computed before the
// lock is taken.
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
  // Without a new digest the old one must go, since it may describe an earlier value. forget()
  // locks sync_mutex_ itself, so it has to be called before the lock below.
  if (!digest) return forget(key);
  std::lock_guard lock(sync_mutex_);
  in_sync_.insert_or_assign(std::string(key), *digest);
}

void LayeredSecretStore::forget(std::string_view key) {
  std::lock_guard lock(sync_mutex_);
  if (auto it = in_sync_.find(key); it != in_sync_.end()) in_sync_.erase(it);
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDefaultKeyring =
    "the Secret Service has no default keyring; secrets are kept in the kernel key store only until it has one, "
    "and pairings made before then will not survive a reboot; to keep them, create a keyring in the desktop's "
    "Passwords and Keys app (Seahorse), set it as the default, then restart the program";

// Text for whoever opens the marker; the program tests only whether the file exists.
constexpr std::string_view kMarkerText =
    "The desktop's prompt to create a default keyring was dismissed, so Quorva Desktop does not show it again.\n"
    "Delete this file to be asked at the next start.\n";

// A marker that cannot be read counts as absent: asking once more is the lesser harm.
bool prompt_was_dismissed(const std::optional<fs::path>& marker) {
  if (!marker) return false;
  std::error_code ec;
  return fs::exists(*marker, ec);
}

void remember_dismissal(const std::optional<fs::path>& marker) {
  if (!marker) return;
  if (auto written = atomic_write::write_atomic(*marker, kMarkerText); !written)
    log::warn(kTarget,
              "cannot remember that the prompt for a default keyring was dismissed; it is shown again at the "
              "next start",
              {{"path", *marker}, {"error", written.error().text()}});
}

// Asks the service for a default keyring on a thread of its own and, once there is one, attaches it. The
// thread holds the store weakly and stops waiting when the store goes. Only the user's own dismissal is
// remembered: a prompt nobody answered, or one ended by the program's exit, is shown again next time.
void attach_when_created(const std::shared_ptr<LayeredSecretStore>& store, std::shared_ptr<KeychainStore> kernel,
                         std::shared_ptr<SecretServiceStore> service, std::optional<fs::path> marker) {
  // A strong pointer in the thread would keep the store alive, so its destructor could not request
  // the stop that ends the wait.
  std::weak_ptr<LayeredSecretStore> weak = store;
  std::thread([weak = std::move(weak), kernel = std::move(kernel), service = std::move(service),
               marker = std::move(marker), stop = store->lifetime()] {
    auto created = service->create_default_keyring(stop);
    // Handled before the store is looked up, so a dismissal is remembered even if the store has
    // gone meanwhile.
    if (created && *created == KeyringCreation::dismissed) {
      remember_dismissal(marker);
      log::info(kTarget, "no default keyring was created; secrets stay in the kernel key store only",
                {{"reason", "the prompt was dismissed"}, {"asked_again", false}});
      return;
    }
    // From here the thread shares ownership, which keeps the store alive through the copying and
    // the last log line.
    auto held = weak.lock();
    if (!held) return;
    if (!created) {
      log::info(kTarget, "no default keyring was created; secrets stay in the kernel key store only",
                {{"reason", created.error().message()}, {"asked_again", true}});
      return;
    }
    // If listing fails, the list is empty and attach_durable still copies the keys the store noted
    // itself.
    auto keys = kernel->keys();
    const auto attached = held->attach_durable(service, keys ? *keys : std::vector<std::string>{});
    log::info(kTarget, "default keyring created; the kernel key store's secrets were copied to it",
              {{"copied", static_cast<std::uint64_t>(attached.copied)},
               {"failed", static_cast<std::uint64_t>(attached.failed)},
               {"layers", held->layers()}});
  }).detach();
}

}  // namespace

std::shared_ptr<LayeredSecretStore> make_secret_backend(
    const SecretServiceEndpoint& endpoint, std::optional<std::filesystem::path> prompt_dismissed_marker) {
  auto kernel = std::make_shared<KeychainStore>(endpoint.service);
  const auto probe = probe_secret_service(endpoint);
  std::shared_ptr<SecretServiceStore> durable;
  // Stays `active` in the absent case as well; the constructor turns it into `none` because
  // `durable` is null.
  DurableLayer state = DurableLayer::active;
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
    case SecretServicePresence::present: {
      durable = std::make_shared<SecretServiceStore>(endpoint);
      // A keyring that cannot be asked about now is kept as the layer: it fails until it answers.
      const auto keyring = durable->default_keyring();
      if (keyring && *keyring == DefaultKeyring::locked) state = DurableLayer::locked;
      if (keyring && *keyring == DefaultKeyring::missing) {
        // False only when a marker path was given and exists, which is why the second warning can
        // dereference it.
        const bool ask = !prompt_was_dismissed(prompt_dismissed_marker);
        if (ask)
          log::warn(kTarget, kNoDefaultKeyring, {{"asking_for_one", true}});
        else
          log::warn(kTarget, kNoDefaultKeyring,
                    {{"asking_for_one", false}, {"dismissed_prompt_marker", *prompt_dismissed_marker}});
        // The store starts without the service, which is handed over only once a keyring exists.
        // When the user is not asked, it stays in `awaiting`. `kernel` is copied here because the
        // thread below needs it too, to list the keys.
        auto store = std::make_shared<LayeredSecretStore>(kernel, nullptr, DurableLayer::awaiting);
        log::info(kTarget, "secret store layers active", {{"layers", store->layers()}});
        if (ask)
          attach_when_created(store, std::move(kernel), std::move(durable), std::move(prompt_dismissed_marker));
        return store;
      }
      break;
    }
  }
  auto store = std::make_shared<LayeredSecretStore>(std::move(kernel), std::move(durable), state);
  log::info(kTarget, "secret store layers active", {{"layers", store->layers()}});
  return store;
}

std::shared_ptr<LayeredSecretStore> make_default_secret_backend() {
  return make_secret_backend({}, config::app_data_dir() / kKeyringPromptDismissedFile);
}

}  // namespace quorva::storage
