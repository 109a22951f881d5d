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

namespace quorva::testing {

// Joins a new anonymous session keyring for the calling thread. Returns false on failure.
bool join_fresh_session_keyring();

// Joins a fresh session keyring before the first test of the executable runs.
class FreshSessionKeyring : public ::testing::Environment {
 public:
  void SetUp() override;
};

// add_key for a test's own "user" key (a payload written as another program could): like the program's
// store, it waits while the user's quota still counts keys removed a moment ago, which the kernel's
// collector reaps on its own time; a normal user's quota is small and earlier tests fill it. The key's
// serial, or -1 with errno set (EDQUOT only if the quota stays full for seconds).
std::int32_t add_user_key(const std::string& description, std::string_view payload, std::int32_t keyring);

// A service name no other test or run uses.
std::string unique_keyring_service(std::string_view tag);

// Invalidates every "user" key whose description starts with `prefix`, in the session, user and
// persistent keyrings. Returns how many it removed.
std::size_t invalidate_keys_with_prefix(std::string_view prefix);

// Removes, when it goes, every key a KeychainStore of this service made.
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
