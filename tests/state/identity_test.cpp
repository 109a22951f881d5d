/*
 * Tests how the static key pair and the mDNS suffix are loaded from a secret store, made when
 * absent and replaced when the stored value has the wrong form. The tests prepare a fake store, in
 * some cases with an injected failure, call a loader and compare the returned value, the stored
 * bytes and the log. A malformed value is overwritten, whereas after a failed read the store is
 * left untouched and a temporary value serves for the run.
 */
#include "state/identity.hpp"

#include <gtest/gtest.h>

#include "diagnostics/log.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"

namespace quorva::state {
namespace {

using testing::FakeSecretStore;

using testing::LogCapture;

TEST(StaticIdentity, FirstStartStoresSecondStartLoads) {
  FakeSecretStore store;
  crypto::StaticKeypair first;
  {
    // The inner scope ends this capture before the second one starts, so the "loaded existing"
    // line below can only come from the second load.
    LogCapture logs;
    first = load_or_create_static(store);
    EXPECT_TRUE(logs.has("generated and stored fresh noise static keypair"));
  }
  auto stored = store.raw("noise_static_v1");
  ASSERT_TRUE(stored);
  // 32 bytes of public key followed by 32 bytes of private key; another order would break
  // identities that are already stored.
  ASSERT_EQ(stored->size(), 64u);
  EXPECT_EQ(std::memcmp(stored->data(), first.public_key.data(), 32), 0);  // public key first
  EXPECT_EQ(std::memcmp(stored->data() + 32, first.private_key.data(), 32), 0);
  EXPECT_EQ(crypto::StaticKeypair::public_of(first.private_key), first.public_key);

  LogCapture logs;
  auto second = load_or_create_static(store);
  EXPECT_TRUE(logs.has("loaded existing noise static keypair"));
  EXPECT_EQ(second.public_key, first.public_key);
  EXPECT_EQ(second.private_key, first.private_key);
}

TEST(StaticIdentity, WrongLengthIsReplaced) {
  // One byte to either side of the valid length of 64.
  for (std::size_t len : {63u, 65u}) {
    FakeSecretStore store;
    store.set_raw("noise_static_v1", std::string(len, 'k'));
    LogCapture logs;
    auto pair = load_or_create_static(store);
    EXPECT_EQ(logs.field_of("stored noise key has unexpected length; regenerating", "len"), std::to_string(len));
    EXPECT_EQ(store.raw("noise_static_v1")->size(), 64u);
    EXPECT_EQ(store.raw("noise_static_v1")->substr(0, 32),
              std::string(reinterpret_cast<const char*>(pair.public_key.data()), 32));
  }
}

TEST(StaticIdentity, StoreErrorKeepsTheStoredValue) {
  FakeSecretStore store;
  const std::string kept(64, 'x');
  store.set_raw("noise_static_v1", kept);
  store.set_raw("mdns_instance_suffix_v1", "abcdef012345");
  // Both loaders below meet this read failure. The stored values may still be good, so nothing may
  // be put: overwriting them would lose the identity for later starts.
  store.inject({FakeSecretStore::Op::get, {}});
  LogCapture logs;
  auto pair = load_or_create_static(store);
  auto suffix = load_or_create_mdns_suffix(store);
  EXPECT_EQ(store.raw("noise_static_v1"), kept);
  EXPECT_EQ(store.raw("mdns_instance_suffix_v1"), "abcdef012345");
  EXPECT_EQ(store.count(FakeSecretStore::Op::put), 0u);
  EXPECT_EQ(suffix.size(), 12u);
  EXPECT_NE(suffix, "abcdef012345");
  EXPECT_EQ(crypto::StaticKeypair::public_of(pair.private_key), pair.public_key);
  EXPECT_TRUE(logs.has("secret store unavailable; using a temporary noise static keypair for this run"));
}

TEST(StaticIdentity, FailedPutStillGivesAKeyPair) {
  FakeSecretStore store;
  store.inject({FakeSecretStore::Op::put, {}});
  LogCapture logs;
  auto pair = load_or_create_static(store);
  EXPECT_TRUE(logs.has("failed to persist noise static keypair"));
  // The pair works for this run, but nothing was stored, so a later start would have to generate
  // another.
  EXPECT_FALSE(store.raw("noise_static_v1"));
  EXPECT_EQ(crypto::StaticKeypair::public_of(pair.private_key), pair.public_key);
}

TEST(MdnsSuffix, StoredShapes) {
  // Kept means returned exactly as stored, upper case included. The refused shapes have 11
  // characters, a g among 12, and 13 characters.
  struct Case {
    const char* stored;
    bool kept;
  } cases[] = {
      {"ABCDEF012345", true},
      {"abcdef012345", true},
      {"abcdef01234", false},
      {"abcdefg12345", false},
      {"abcdef0123456", false},
  };
  for (const auto& c : cases) {
    FakeSecretStore store;
    store.set_raw("mdns_instance_suffix_v1", c.stored);
    LogCapture logs;
    auto suffix = load_or_create_mdns_suffix(store);
    if (c.kept) {
      EXPECT_EQ(suffix, c.stored);
      EXPECT_TRUE(logs.has("loaded existing mdns instance suffix"));
    } else {
      EXPECT_TRUE(logs.has("stored mdns suffix has unexpected shape; regenerating")) << c.stored;
      EXPECT_EQ(store.raw("mdns_instance_suffix_v1"), suffix);
    }
  }
}

TEST(MdnsSuffix, FreshSuffixIsLowerCaseHex) {
  FakeSecretStore store;
  LogCapture logs;
  auto a = load_or_create_mdns_suffix(store);
  EXPECT_TRUE(logs.has("generated fresh mdns instance suffix"));
  ASSERT_EQ(a.size(), 12u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  // The second load gives the same value, so the fresh suffix was stored as well as returned.
  EXPECT_EQ(load_or_create_mdns_suffix(store), a);
}

}  // namespace
}  // namespace quorva::state
