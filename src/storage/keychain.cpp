#include "storage/keychain.hpp"

#include <keyutils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "storage/json.hpp"

namespace quorva::storage {
namespace log = diagnostics::log;
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::storage::keychain";
constexpr const char* kKeyType = "user";
// The kernel refuses "user" payloads above this size.
constexpr std::size_t kMaxPayload = 32767;
// When the quota is full, a write waits at least 50 x 10 ms for removed keys to be reaped, and on while the
// kernel still lists invalidated ones, up to 10 s: a burst of rewrites of a chunked value (a new generation
// written, the old one invalidated) outruns the collector on a loaded machine.
constexpr int kQuotaRetries = 50;
constexpr std::chrono::milliseconds kQuotaRetryPause{10};
constexpr std::chrono::seconds kQuotaWaitLimit{10};

void wipe(void* data, std::size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

struct Entry {
  key_serial_t session;
  std::optional<key_serial_t> persistent;
  std::string description;
};

template <class T>
using Layer = std::expected<T, KeyringFailure>;

Layer<Entry> open_entry(const KeychainStore& store, std::string_view key) {
  const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
  if (session < 0) return std::unexpected(KeyringFailure::from_errno(errno, "session keyring lookup"));
  Entry entry{session, std::nullopt, {}};
  // Without a persistent keyring the entry lives in the session keyring alone.
  const long persistent = keyctl_get_persistent(static_cast<uid_t>(-1), session);
  if (persistent >= 0) entry.persistent = static_cast<key_serial_t>(persistent);
  entry.description = store.description(key);
  if (entry.description.find('\0') != std::string::npos)
    return std::unexpected(KeyringFailure{KeyringFailure::Kind::invalid, "key description contains a zero byte"});
  return entry;
}

Layer<key_serial_t> search(const Entry& entry) {
  const long id = keyctl_search(entry.session, kKeyType, entry.description.c_str(), 0);
  if (id < 0) return std::unexpected(KeyringFailure::from_errno(errno, "key search"));
  return static_cast<key_serial_t>(id);
}

Layer<void> link(key_serial_t id, key_serial_t keyring) {
  if (keyctl_link(id, keyring) < 0) return std::unexpected(KeyringFailure::from_errno(errno, "key link"));
  return {};
}

Layer<std::string> read_payload(const Entry& entry) {
  auto id = search(entry);
  if (!id) return std::unexpected(id.error());
  // Re-link, so an entry that only one of the two keyrings still held is held by both again.
  if (auto r = link(*id, entry.session); !r) return std::unexpected(r.error());
  if (entry.persistent) {
    if (auto r = link(*id, *entry.persistent); !r) return std::unexpected(r.error());
  }
  void* buffer = nullptr;
  const long size = keyctl_read_alloc(*id, &buffer);
  if (size < 0) return std::unexpected(KeyringFailure::from_errno(errno, "key read"));
  std::string text(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
  wipe(buffer, static_cast<std::size_t>(size));
  std::free(buffer);
  return text;
}

std::vector<key_serial_t> members(key_serial_t keyring) {
  void* buffer = nullptr;
  const long size = keyctl_read_alloc(keyring, &buffer);
  if (size < 0) return {};
  std::vector<key_serial_t> ids(static_cast<std::size_t>(size) / sizeof(key_serial_t));
  std::memcpy(ids.data(), buffer, ids.size() * sizeof(key_serial_t));
  std::free(buffer);
  return ids;
}

// What the user's quota holds now, from the kernel's key-users table ("keys/max", "bytes/max"), for the log.
struct QuotaUse {
  std::string keys = "unknown";
  std::string bytes = "unknown";
};

QuotaUse quota_use() {
  // "  uid: usage nkeys/nikeys qnkeys/maxkeys qnbytes/maxbytes"
  std::ifstream table("/proc/key-users");
  const std::string uid = std::to_string(::getuid()) + ":";
  QuotaUse use;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string owner, usage, instantiated;
    if (fields >> owner >> usage >> instantiated >> use.keys >> use.bytes && owner == uid) return use;
    use = {};
  }
  return use;
}

// Whether the kernel still lists an invalidated key (flag "i" in /proc/keys): one the collector has yet to reap.
bool invalidated_keys_listed() {
  // "id flags usage timeout perm uid gid type description"
  std::ifstream table("/proc/keys");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, flags;
    if (fields >> id >> flags && flags.find('i') != std::string::npos) return true;
  }
  return false;
}

// The description of a "user" key ("type;uid;gid;perm;description"), or nothing.
std::optional<std::string> user_key_description(key_serial_t id) {
  char* text = nullptr;
  if (keyctl_describe_alloc(id, &text) < 0) return std::nullopt;
  std::string_view d(text);
  std::optional<std::string> out;
  if (d.starts_with("user;")) {
    std::size_t pos = 0;
    for (int i = 0; i < 4 && pos != std::string_view::npos; ++i) pos = d.find(';', pos + 1);
    if (pos != std::string_view::npos) out = std::string(d.substr(pos + 1));
  }
  std::free(text);
  return out;
}

}  // namespace

KeyringFailure KeyringFailure::from_errno(int err, std::string_view what) {
  std::string text = std::string(what) + ": " + std::strerror(err);
  switch (err) {
    case EACCES:
    case EKEYEXPIRED:
    case EKEYREVOKED:
    case ENOKEY:
      return {Kind::no_entry, std::move(text)};
    case EINVAL:
      return {Kind::invalid, std::move(text)};
    case EDQUOT:
      // Named, so a refusal for the quota reads as one and not as a full disk.
      return {Kind::platform, std::move(text) + " (EDQUOT: the user's kernel key quota is full)"};
    default:
      return {Kind::platform, std::move(text)};
  }
}

long while_quota_frees(const std::function<long()>& make) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    const long result = make();
    if (result >= 0 || errno != EDQUOT) return result;
    const bool waited_enough = attempt >= kQuotaRetries && !invalidated_keys_listed();
    if (waited_enough || std::chrono::steady_clock::now() - start >= kQuotaWaitLimit) {
      errno = EDQUOT;
      return result;
    }
    std::this_thread::sleep_for(kQuotaRetryPause);
  }
}

StorageError map_err(const KeyringFailure& failure) {
  switch (failure.kind) {
    case KeyringFailure::Kind::platform: return StorageError::backend(failure.text);
    case KeyringFailure::Kind::no_storage_access: return StorageError::backend("permission denied: " + failure.text);
    case KeyringFailure::Kind::no_entry: return StorageError::not_found();
    default: return StorageError::backend(failure.text);
  }
}

KeychainStore::KeychainStore(std::string service) : service_(std::move(service)) {}

std::string KeychainStore::description(std::string_view key) const {
  // The service is escaped so that the first bare ':' always ends it.
  std::string out;
  out.reserve(service_.size() + key.size() + 1);
  for (char c : service_) {
    if (c == '%') out += "%25";
    else if (c == ':') out += "%3A";
    else out += c;
  }
  out += ':';
  out.append(key);
  return out;
}

StorageResult<void> KeychainStore::put(std::string_view key, std::span<const std::uint8_t> value) {
  std::string text = crypto::base64::encode(value);
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s.data(), s.size()); }
  } wipe_text{text};

  auto entry = open_entry(*this, key);
  if (!entry) return std::unexpected(map_err(entry.error()));
  if (text.empty())
    return std::unexpected(map_err({KeyringFailure::Kind::invalid, "an empty value cannot be stored"}));
  if (text.size() > kMaxPayload)
    return std::unexpected(map_err({KeyringFailure::Kind::too_long,
                                    "value too long: " + std::to_string(value.size()) + " bytes"}));

  // A user's quota is small (20,000 bytes by default), and a burst of rewrites fills it with keys removed a
  // moment ago that the collector has yet to reap.
  const auto started = std::chrono::steady_clock::now();
  const auto id = static_cast<key_serial_t>(while_quota_frees([&] {
    return add_key(kKeyType, entry->description.c_str(), text.data(), text.size(), entry->session);
  }));
  if (id < 0) {
    const int err = errno;
    if (err == EDQUOT) {
      const QuotaUse use = quota_use();
      log::warn(kTarget, "the kernel key store refused a secret: the user's key quota is full (EDQUOT)",
                {{"key", key},
                 {"bytes", text.size() + entry->description.size()},
                 {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started).count()},
                 {"quota_keys", use.keys},
                 {"quota_bytes", use.bytes}});
    }
    return std::unexpected(map_err(KeyringFailure::from_errno(err, "add_key")));
  }
  if (entry->persistent) {
    if (auto r = link(id, *entry->persistent); !r) return std::unexpected(map_err(r.error()));
  }
  return {};
}

StorageResult<std::optional<Bytes>> KeychainStore::get(std::string_view key) {
  auto entry = open_entry(*this, key);
  if (!entry) return std::unexpected(map_err(entry.error()));
  auto text = read_payload(*entry);
  if (!text) {
    if (text.error().kind == KeyringFailure::Kind::no_entry) return std::nullopt;
    return std::unexpected(map_err(text.error()));
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s.data(), s.size()); }
  } wipe_text{*text};
  if (!json::is_valid_utf8(*text))
    return std::unexpected(map_err({KeyringFailure::Kind::bad_encoding, "stored payload is not UTF-8"}));
  auto bytes = crypto::base64::decode(*text);
  if (!bytes) return std::unexpected(StorageError::serialization(std::string(crypto::base64::error_text(bytes.error()))));
  return std::optional<Bytes>(std::move(*bytes));
}

StorageResult<void> KeychainStore::remove(std::string_view key) {
  auto entry = open_entry(*this, key);
  if (!entry) return std::unexpected(map_err(entry.error()));
  auto id = search(*entry);
  if (id && keyctl_invalidate(*id) < 0) id = std::unexpected(KeyringFailure::from_errno(errno, "key invalidate"));
  if (!id && id.error().kind != KeyringFailure::Kind::no_entry) return std::unexpected(map_err(id.error()));
  return {};
}

}  // namespace quorva::storage

namespace quorva::storage {

StorageResult<std::vector<std::string>> KeychainStore::keys() const {
  auto entry = open_entry(*this, "");
  if (!entry) return std::unexpected(map_err(entry.error()));
  const std::string prefix = entry->description;
  std::vector<key_serial_t> keyrings{entry->session};
  if (entry->persistent) keyrings.push_back(*entry->persistent);
  std::vector<std::string> out;
  for (key_serial_t keyring : keyrings) {
    for (key_serial_t id : members(keyring)) {
      auto description = user_key_description(id);
      if (!description || !description->starts_with(prefix)) continue;
      std::string key = description->substr(prefix.size());
      if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    }
  }
  return out;
}

}  // namespace quorva::storage
