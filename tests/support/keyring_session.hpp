#pragma once
// The kernel key store in tests. There is no login session here, so every test process joins a fresh
// anonymous session keyring of its own (do it before starting threads: threads created afterwards share
// it). The user's persistent keyring, however, is shared with every other test and earlier runs, so each
// test uses a service name of its own and removes the keys it made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "storage/secret_store.hpp"

namespace quorva::testing {

// Joins a new anonymous session keyring for the calling thread. Returns false on failure.
bool join_fresh_session_keyring();

// Joins a fresh session keyring before the first test of the executable runs.
class FreshSessionKeyring : public ::testing::Environment {
 public:
  void SetUp() override;
};

// A service name no other test or run uses.
std::string unique_keyring_service(std::string_view tag);

// Invalidates every "user" key whose description starts with `prefix`, in the session, user and
// persistent keyrings. Returns how many it removed.
std::size_t invalidate_keys_with_prefix(std::string_view prefix);

// How many "user" keys whose description starts with `prefix` the kernel still lists (/proc/keys): a removed
// key stays listed, and counted against the user's quota, until the kernel's collector has reaped it.
std::size_t listed_keys_with_prefix(std::string_view prefix);

// For ASSERT_TRUE on a write: a refusal fails with the store's own words (a full quota is named EDQUOT).
::testing::AssertionResult stored(const storage::StorageResult<void>& written);

// Removes, when it goes, every key a KeychainStore of this service made, and waits until the kernel has
// reaped them, so they no longer count against the user's quota when the next test that writes keys starts.
class ServiceKeysCleanup {
 public:
  explicit ServiceKeysCleanup(std::string service) : service_(std::move(service)) {}
  ~ServiceKeysCleanup();
  ServiceKeysCleanup(const ServiceKeysCleanup&) = delete;
  ServiceKeysCleanup& operator=(const ServiceKeysCleanup&) = delete;
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace quorva::testing
