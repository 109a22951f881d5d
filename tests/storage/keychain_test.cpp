/*
 * Runs KeychainStore against the kernel's real key store, where each entry is a "user" key holding
 * base64 text. Tests write through the store and read back through it, or use the fixture's raw
 * helpers to plant or inspect a payload behind its back. The fixture gives each test a service
 * name to work under and ties the clean-up to it. The later tests put ChunkedSecretStore on top of
 * the same store, and the last two need no keys at all: they check how kernel errors become
 * StorageError values and texts.
 */
#include "storage/keychain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "storage/chunked.hpp"
#include "support/keyring_session.hpp"

namespace quorva::storage {
namespace {

using testing::ServiceKeysCleanup;

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const kSessionKeyring = ::testing::AddGlobalTestEnvironment(new testing::FreshSessionKeyring);

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class KeychainTest : public ::testing::Test {
 protected:
  // Has to be declared before store_, which is built from its service name. Being destroyed last,
  // it also outlives the store.
  ServiceKeysCleanup cleanup_{testing::unique_keyring_service("keychain")};
  KeychainStore store_{cleanup_.service()};

  // Stores a payload the way another program could: a "user" key with our description.
  void add_raw(std::string_view key, std::string_view payload) {
    // Turns the special id into the real serial number of the session keyring; the 0 means none is
    // created for it.
    const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
    ASSERT_GE(session, 0);
    // add_key updates a key of the same type and description already in this keyring, so a second
    // call for one name replaces the payload. A failed ASSERT here only leaves this helper; the
    // calling test goes on.
    ASSERT_GE(::add_key("user", store_.description(key).c_str(), payload.data(), payload.size(), session), 0)
        << KeyringFailure::from_errno(errno, "add_key").text;
  }

  std::string read_raw(std::string_view key) {
    const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
    // The last argument 0 means the key found is not linked anywhere else, so looking does not
    // change what the store will find later.
    const long id = keyctl_search(session, "user", store_.description(key).c_str(), 0);
    // Any failed search gives this text, whether the key is missing or revoked.
    if (id < 0) return "<absent>";
    void* buffer = nullptr;
    // The library allocates the buffer with malloc, so the payload is copied out before it is
    // freed.
    const long size = keyctl_read_alloc(static_cast<key_serial_t>(id), &buffer);
    std::string out(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
    std::free(buffer);
    return out;
  }
};

// A missing entry is a success holding no value, not an error, and removing it succeeds too.
TEST_F(KeychainTest, AbsentEntryReadsAsNothingAndDeletes) {
  auto got = store_.get("never_written");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_TRUE(store_.remove("never_written"));
}

TEST_F(KeychainTest, PutGetReplaceDelete) {
  // The lengths cover each base64 ending: 3 and 768 bytes need no padding, 2 and 5 need one "=", 1
  // and 4000 need two. Zero bytes show that values are not handled as C strings. All are written
  // to the same entry, so each put after the first is also a replacement.
  const std::vector<Bytes> values = {
      {0x00},
      bytes_of("ab"),
      bytes_of("abc"),
      {0xfb, 0xff, 0x00, 0x10, 0x80},
      Bytes(768, 0xA5),
      Bytes(4000, 0x00),
  };
  for (const auto& value : values) {
    ASSERT_TRUE(testing::stored(store_.put("entry", value))) << value.size();
    auto got = store_.get("entry");
    // Two checks, because the call can succeed and still hold no value; only then is the double
    // dereference below valid.
    ASSERT_TRUE(got && *got) << value.size();
    EXPECT_EQ(**got, value);
  }
  ASSERT_TRUE(testing::stored(store_.put_text("entry", "replaced")));
  EXPECT_EQ(store_.get("entry").value(), bytes_of("replaced"));
  ASSERT_TRUE(store_.remove("entry"));
  EXPECT_EQ(store_.get("entry").value(), std::nullopt);
  // Looks past the store: the key itself can no longer be found, not merely hidden by get.
  EXPECT_EQ(read_raw("entry"), "<absent>");
}

TEST_F(KeychainTest, PayloadIsPaddedStandardBase64) {
  ASSERT_TRUE(testing::stored(store_.put("b64", Bytes{0xfb, 0xff})));
  // The bytes fb ff split into the six-bit groups 62, 63 and 60, which are "+", "/" and "8" in the
  // standard alphabet. The URL-safe one would give "-_8=".
  EXPECT_EQ(read_raw("b64"), "+/8=");
  ASSERT_TRUE(testing::stored(store_.put("b64", bytes_of("ABCD"))));
  EXPECT_EQ(read_raw("b64"), "QUJDRA==");
  // A payload written by another program in the same form is readable as well.
  add_raw("b64", "QUJD");
  EXPECT_EQ(store_.get("b64").value(), bytes_of("ABC"));
}

TEST_F(KeychainTest, EmptyValueIsRefusedAndKeepsTheEntry) {
  ASSERT_TRUE(testing::stored(store_.put_text("kept", "old")));
  // The refusal must come before the kernel is touched, or the old value would be lost.
  auto r = store_.put("kept", Bytes{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Backend);
  EXPECT_EQ(store_.get("kept").value(), bytes_of("old"));
  EXPECT_FALSE(store_.put("fresh", Bytes{}));
  EXPECT_EQ(store_.get("fresh").value(), std::nullopt);
}

TEST_F(KeychainTest, MalformedBase64IsASerializationError) {
  // In "QR==" the R stands for 010001, and its low four bits belong to no byte; strict decoding
  // wants them to be zero. This way each value has exactly one accepted spelling.
  const std::string_view payloads[] = {
      "QQ",        // padding missing
      "QR==",      // trailing bits set
      "QUI=QUI=",  // padding inside
      "QQ== ",     // white space
      "Q Q=",
      "QUJD\n",
      "-_8=",      // URL-safe alphabet
      "====",
      "QQ=A",
      "Q===",
  };
  for (auto payload : payloads) {
    add_raw("bad", payload);
    auto got = store_.get("bad");
    ASSERT_FALSE(got) << payload;
    // Serialization means that the key was read but its content is malformed; Backend stands for
    // failures of the key store itself.
    EXPECT_EQ(got.error().kind(), StorageError::Serialization) << payload;
    EXPECT_TRUE(got.error().message().starts_with("serialization error: ")) << got.error().message();
  }
}

TEST_F(KeychainTest, NonUtf8PayloadIsABackendError) {
  // The first four characters are valid base64, but 0xff never occurs in UTF-8. The text check
  // therefore comes first, otherwise this would be a Serialization error.
  add_raw("binary", "QUJD\xff");
  auto got = store_.get("binary");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Backend);
}

TEST_F(KeychainTest, ZeroByteInTheKeyFailsEveryOperation) {
  // The explicit length keeps all three characters. Kernel descriptions end at the first zero
  // byte, so passing this key on unchecked would reach the entry "a".
  const std::string key("a\0b", 3);
  auto put = store_.put_text(key, "x");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), StorageError::Backend);
  auto got = store_.get(key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Backend);
  auto removed = store_.remove(key);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), StorageError::Backend);
  // The part before the zero byte was not touched either.
  EXPECT_EQ(store_.get("a").value(), std::nullopt);
}

TEST_F(KeychainTest, DroppedKeysReadAsAbsent) {
  ASSERT_TRUE(testing::stored(store_.put_text("revoked", "v")));
  const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
  const long id = keyctl_search(session, "user", store_.description("revoked").c_str(), 0);
  ASSERT_GE(id, 0);
  // A revoked key answers with EKEYREVOKED, not ENOKEY, and the store has to read both as absent.
  ASSERT_EQ(keyctl_revoke(static_cast<key_serial_t>(id)), 0);
  EXPECT_EQ(store_.get("revoked").value(), std::nullopt);
  EXPECT_TRUE(store_.remove("revoked"));
  // A revoked key cannot be updated, so this write only succeeds if it ends in a new key.
  ASSERT_TRUE(testing::stored(store_.put_text("revoked", "again")));
  EXPECT_EQ(store_.get("revoked").value(), bytes_of("again"));
}

// A later login has a new session keyring; the entry is found through the persistent keyring.
TEST_F(KeychainTest, EntriesOutliveTheSessionKeyring) {
  // A uid of -1 means the caller's own persistent keyring, which this call also links into the
  // session keyring.
  long persistent = keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING);
  if (persistent < 0) GTEST_SKIP() << "no persistent keyrings on this kernel";
  ASSERT_TRUE(testing::stored(store_.put_text("lasting", "value")));
  std::optional<Bytes> seen;
  bool joined = false;
  bool relinked = false;
  // Linux keeps the session keyring per thread, so a new thread can play the later login without
  // disturbing the rest of the program. The flags are checked after join(), since an ASSERT in the
  // lambda would only end the lambda.
  std::thread([&] {
    joined = testing::join_fresh_session_keyring();  // this thread only
    auto got = store_.get("lasting");
    if (got) seen = *got;
    // Found again, it is linked into the new session keyring as well.
    const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
    const long id = keyctl_search(session, "user", store_.description("lasting").c_str(), 0);
    if (id >= 0) {
      // With the persistent link gone, the next get can only find the key through the session
      // keyring, and it must put the persistent link back.
      ASSERT_EQ(keyctl_unlink(static_cast<key_serial_t>(id), static_cast<key_serial_t>(persistent)), 0);
    }
    auto again = store_.get("lasting");
    // A second read that fails or differs clears seen, so the comparison after the join fails too.
    if (!again || *again != seen) seen.reset();
    relinked = keyctl_search(static_cast<key_serial_t>(persistent), "user",
                             store_.description("lasting").c_str(), 0) >= 0;
  }).join();
  ASSERT_TRUE(joined);
  EXPECT_EQ(seen, bytes_of("value"));
  EXPECT_TRUE(relinked);
}

TEST_F(KeychainTest, ServicesAreSeparate) {
  // With service S, entry "x:k" of S and entry "k" of S:x would both become S:x:k if the parts
  // were simply joined with a colon. The second service needs its own clean-up because its name
  // differs.
  ServiceKeysCleanup other_cleanup(cleanup_.service() + ":x");
  KeychainStore other(other_cleanup.service());
  ASSERT_TRUE(testing::stored(store_.put_text("x:k", "mine")));
  ASSERT_TRUE(testing::stored(other.put_text("k", "theirs")));
  EXPECT_NE(store_.description("x:k"), other.description("k"));
  EXPECT_EQ(store_.get("x:k").value(), bytes_of("mine"));
  EXPECT_EQ(other.get("k").value(), bytes_of("theirs"));
  EXPECT_EQ(other.get("x:k").value(), std::nullopt);
}

TEST_F(KeychainTest, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  // GoogleTest assertions are left to the main thread; the workers only count.
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::string refusal;  // the first write refused, in the store's words
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Each thread rewrites three keys of its own, five times each. No two threads share a key,
        // so a read must return exactly what the same thread has just written.
        const std::string key = fmt::format("t{}_{}", t, i % 3);
        const std::string value = key + "=" + std::to_string(i);
        if (auto put = store_.put_text(key, value); !put) {
          ++failures;
          std::lock_guard lock(mutex);
          if (refusal.empty()) refusal = put.error().message();
        }
        auto got = store_.get(key);
        if (!got || *got != bytes_of(value)) ++failures;
      }
    });
  }
  // After the joins no thread writes to refusal any more, so it is read without the lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0) << refusal;
}

// The store the application holds: chunking over the kernel key store.
TEST_F(KeychainTest, ChunkedValuesRoundTripAndDeleteCleanly) {
  // Kept beside the chunked store, so that the test can look at the raw entries underneath it.
  auto keychain = std::make_shared<KeychainStore>(cleanup_.service());
  chunked::ChunkedSecretStore store(keychain);
  Bytes value(3000);
  // The product is cut to eight bits, so i = 37 gives 259 - 256 = 3. The pattern makes swapped or
  // lost parts visible.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(testing::stored(store.put("long", value)));
  EXPECT_EQ(store.get("long").value(), value);
  // Under its own name a long value has only a manifest, which says how many parts there are and
  // which generation they belong to.
  const auto manifest = chunked::ChunkedSecretStore::parse_manifest(*keychain->get("long").value());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->count, 4u);
  ASSERT_TRUE(testing::stored(store.put_text("long", "short now")));
  EXPECT_EQ(store.get("long").value(), bytes_of("short now"));
  ASSERT_TRUE(store.remove("long"));
  EXPECT_EQ(keychain->get("long").value(), std::nullopt);
  // The manifest saved earlier still names the parts of the long value. They must be gone as well,
  // or replacing and removing entries would leave them behind in the kernel.
  for (std::uint64_t i = 0; i < manifest->count; ++i)
    EXPECT_EQ(keychain->get(chunked::chunk_key("long", manifest->generation, i)).value(), std::nullopt);
}

TEST(KeychainErrors, KernelErrorNumbersAreClassified) {
  using K = KeyringFailure::Kind;
  // The first four describe a key that can no longer be used, which is why expired and revoked
  // entries read as absent. Quota, memory and permission failures stay real errors.
  const std::pair<int, K> cases[] = {
      {EACCES, K::no_entry}, {EKEYEXPIRED, K::no_entry}, {EKEYREVOKED, K::no_entry}, {ENOKEY, K::no_entry},
      {EINVAL, K::invalid},  {EDQUOT, K::platform},      {ENOMEM, K::platform},     {EPERM, K::platform},
  };
  for (auto [err, kind] : cases) EXPECT_EQ(KeyringFailure::from_errno(err, "call").kind, kind) << err;
  // A refusal for the user's key quota says so, not only "Disk quota exceeded".
  EXPECT_EQ(KeyringFailure::from_errno(EDQUOT, "add_key").text,
            "add_key: Disk quota exceeded (EDQUOT: the user's kernel key quota is full)");
}

TEST(KeychainErrors, MapErrAndDisplayTexts) {
  using K = KeyringFailure::Kind;
  EXPECT_EQ(map_err({K::platform, "boom"}), StorageError::backend("boom"));
  // A refused access becomes a Backend error with a prefix, not the permission_denied kind.
  EXPECT_EQ(map_err({K::no_storage_access, "locked"}), StorageError::backend("permission denied: locked"));
  // The detail text is dropped, since not_found carries none.
  EXPECT_EQ(map_err({K::no_entry, "x"}), StorageError::not_found());
  for (K k : {K::bad_encoding, K::invalid, K::too_long, K::ambiguous})
    EXPECT_EQ(map_err({k, "why"}), StorageError::backend("why"));

  EXPECT_EQ(StorageError::backend("down").message(), "secret backend unavailable: down");
  EXPECT_EQ(StorageError::not_found().message(), "entry not found");
  EXPECT_EQ(StorageError::permission_denied().message(), "permission denied by the OS keychain");
  EXPECT_EQ(StorageError::serialization("bad").message(), "serialization error: bad");
  // code() is a short fixed name, apart from the sentence that message() gives.
  EXPECT_EQ(StorageError::permission_denied().code(), "permission_denied");
}

}  // namespace
}  // namespace quorva::storage
