/*
 * Gives a test process its own kernel session keyring and clears away the keys a test made. Keys
 * are found by type and description prefix, which is why a test needs a service name from
 * unique_keyring_service: a shared prefix would remove another test's keys. ServiceKeysCleanup
 * first invalidates the matching keys, then polls /proc/keys until none is listed.
 */
#include "support/keyring_session.hpp"

#include <keyutils.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "storage/keychain.hpp"
#include "support/time_scale.hpp"

namespace quorva::testing {
namespace {

// Reading a keyring yields the ids of its members as a packed array, and the size is in bytes: 12
// bytes are three ids. A keyring that cannot be read counts as empty. The buffer is allocated by
// the library and freed here.
std::vector<key_serial_t> keyring_members(key_serial_t keyring) {
  void* buffer = nullptr;
  const long size = keyctl_read_alloc(keyring, &buffer);
  if (size < 0) return {};
  std::vector<key_serial_t> ids(static_cast<std::size_t>(size) / sizeof(key_serial_t));
  std::memcpy(ids.data(), buffer, ids.size() * sizeof(key_serial_t));
  std::free(buffer);
  return ids;
}

// "type;uid;gid;perm;description"
bool is_user_key_with_prefix(key_serial_t id, std::string_view prefix) {
  char* text = nullptr;
  if (keyctl_describe_alloc(id, &text) < 0) return false;
  std::string_view d(text);
  bool match = false;
  if (d.starts_with("user;")) {
    std::size_t pos = 0;
    // Steps to the fourth semicolon, after which the description starts:
    // "user;1000;1000;3f010000;svc:a" leaves "svc:a". Counting from the front keeps semicolons
    // inside the description harmless.
    for (int i = 0; i < 4 && pos != std::string_view::npos; ++i) pos = d.find(';', pos + 1);
    match = pos != std::string_view::npos && d.substr(pos + 1).starts_with(prefix);
  }
  std::free(text);
  return match;
}

}  // namespace

// A new keyring counts against the user's quota like a key.
bool join_fresh_session_keyring() {
  // A null name asks for an anonymous keyring, which no other process can join by name.
  return storage::while_quota_frees([] { return keyctl_join_session_keyring(nullptr); }) >= 0;
}

void FreshSessionKeyring::SetUp() {
  ASSERT_TRUE(join_fresh_session_keyring())
      << storage::KeyringFailure::from_errno(errno, "cannot join a session keyring").text;
}

std::string unique_keyring_service(std::string_view tag) {
  static std::atomic<unsigned> seq{0};
  std::uint32_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce = static_cast<std::uint32_t>(::time(nullptr));
  // The counter separates names within a process, the pid separates processes running together,
  // and the nonce covers a later run that gets the same pid.
  return "com.quorva.desktop.test." + std::string(tag) + "." + std::to_string(::getpid()) + "." +
         std::to_string(seq.fetch_add(1)) + "." + std::to_string(nonce);
}

std::size_t invalidate_keys_with_prefix(std::string_view prefix) {
  std::vector<key_serial_t> keyrings;
  const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
  if (session >= 0) {
    keyrings.push_back(session);
    // The uid -1 means the caller's own. The call also links the persistent keyring into the
    // session keyring, so it needs a valid session first.
    const long persistent = keyctl_get_persistent(static_cast<uid_t>(-1), session);
    if (persistent >= 0) keyrings.push_back(static_cast<key_serial_t>(persistent));
  }
  if (const key_serial_t user = keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0); user >= 0)
    keyrings.push_back(user);
  std::size_t removed = 0;
  for (key_serial_t keyring : keyrings) {
    for (key_serial_t id : keyring_members(keyring)) {
      if (is_user_key_with_prefix(id, prefix) && keyctl_invalidate(id) == 0) ++removed;
    }
  }
  return removed;
}

std::size_t listed_keys_with_prefix(std::string_view prefix) {
  // "id flags usage timeout perm uid gid type description[: datalen]"
  std::ifstream table("/proc/keys");
  std::size_t listed = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string column, type;
    // Skips the seven columns before the type. The description may contain spaces, so it is read
    // as the rest of the line, and the length the kernel may append does not disturb a prefix
    // test.
    for (int i = 0; i < 7; ++i) fields >> column;
    fields >> type >> std::ws;
    std::string description;
    std::getline(fields, description);
    if (type == "user" && description.starts_with(prefix)) ++listed;
  }
  return listed;
}

::testing::AssertionResult stored(const storage::StorageResult<void>& written) {
  if (written) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the write was refused: " << written.error().message();
}

ServiceKeysCleanup::~ServiceKeysCleanup() {
  // The description for an empty name serves as the common prefix in both searches.
  const std::string prefix = storage::KeychainStore(service_).description("");
  invalidate_keys_with_prefix(prefix);
  // The collector reaps invalidated keys within moments, but on its own thread: wait for it, so the test
  // ends (and lets the next key-writing test start) with its keys out of the quota.
  const bool reaped = eventually([&] { return listed_keys_with_prefix(prefix) == 0; }, std::chrono::seconds(60));
  // Counts afresh for the message, so the number may be lower than at the last poll.
  EXPECT_TRUE(reaped) << listed_keys_with_prefix(prefix) << " keys of " << service_
                      << " are still counted against the user's key quota";
}

}  // namespace quorva::testing
