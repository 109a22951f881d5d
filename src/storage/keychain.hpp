#pragma once
// The secret store on the Linux kernel's key retention service. Each entry is a "user" key in the calling
// process's session keyring, also linked into the user's persistent keyring (when the kernel has one) so
// that entries outlive the login session. Values are stored as padded standard base64 text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/secret_store.hpp"

namespace quorva::storage {

// A failure of the key-store layer, before it becomes a StorageError.
struct KeyringFailure {
  enum class Kind : std::uint8_t {
    platform,           // any other error number
    no_storage_access,  // the key store cannot be reached at all
    no_entry,           // EACCES, EKEYEXPIRED, EKEYREVOKED, ENOKEY
    bad_encoding,       // the payload is not UTF-8
    invalid,            // value or description refused (EINVAL, zero byte, empty value)
    too_long,           // value too long for one key
    ambiguous,          // more than one entry matched
  };
  Kind kind;
  std::string text;

  // Classifies an error number of a key-management call; `what` names the call.
  static KeyringFailure from_errno(int err, std::string_view what);
};

StorageError map_err(const KeyringFailure& failure);

// Runs `make` (an add_key, a keyring's creation: anything the user's key quota can refuse) and, while the
// kernel refuses it with EDQUOT, again: keys removed a moment ago count against the quota until the kernel's
// collector, on its own thread, has reaped them. It waits a short while in any case and longer while the
// kernel still lists invalidated keys (each leaves the quota when reaped), never past a bound. Returns
// make()'s last result, with errno as that call left it.
long while_quota_frees(const std::function<long()>& make);

class KeychainStore final : public SecretStore {
 public:
  static constexpr std::string_view kDefaultService = "com.quorva.desktop";

  explicit KeychainStore(std::string service = std::string(kDefaultService));

  const std::string& service() const { return service_; }
  // The kernel key description of an entry: one per (service, key) pair.
  std::string description(std::string_view key) const;

  StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  StorageResult<std::optional<Bytes>> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;

  // The keys of this service's entries that the session and persistent keyrings hold.
  StorageResult<std::vector<std::string>> keys() const;

 private:
  const std::string service_;  // never changes, so calls need no lock
};

}  // namespace quorva::storage
