// Whether a phone can pair, read off the program's store (the chunking store over the layered one) and the
// link's state.

#include <gtest/gtest.h>

#include "network/pairing_readiness.hpp"
#include "storage/chunked.hpp"
#include "storage/layered_store.hpp"
#include "support/fake_secret_store.hpp"

namespace quorva::network {
namespace {

using storage::DurableLayer;
using storage::LayeredSecretStore;
using testing::FakeSecretStore;

std::string json_of(const PairingReadiness& r) {
  storage::json::Writer w(storage::json::Writer::Style::compact);
  r.write(w);
  return w.take();
}

TEST(PairingReadiness, TheKeyStoreComesFirstAndAnIdleLinkIsNoObstacle) {
  struct Case {
    KeyStoreReadiness store;
    ConnectionState link;
    const char* json;
  } cases[] = {
      {KeyStoreReadiness::usable, ConnectionState::idle, R"({"available":true,"reason":null,"notice":null})"},
      {KeyStoreReadiness::usable, ConnectionState::waiting_for_peer,
       R"({"available":true,"reason":null,"notice":null})"},
      {KeyStoreReadiness::usable, ConnectionState::failed,
       R"({"available":false,"reason":"link_failed","notice":null})"},
      {KeyStoreReadiness::locked, ConnectionState::waiting_for_peer,
       R"({"available":false,"reason":"keyring_locked","notice":null})"},
      {KeyStoreReadiness::locked, ConnectionState::failed,
       R"({"available":false,"reason":"keyring_locked","notice":null})"},
      {KeyStoreReadiness::failing, ConnectionState::connected,
       R"({"available":false,"reason":"keyring_unavailable","notice":null})"},
      // No default keyring yet: a phone pairs, and the window says the pairing lasts until a reboot.
      {KeyStoreReadiness::awaiting_keyring, ConnectionState::idle,
       R"({"available":true,"reason":null,"notice":"keyring_missing"})"},
      {KeyStoreReadiness::awaiting_keyring, ConnectionState::failed,
       R"({"available":false,"reason":"link_failed","notice":"keyring_missing"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_of(PairingReadiness::of(c.store, c.link)), c.json) << to_string(c.link);
}

// The program's store: locked at start stays locked; a failing read counts until a read succeeds; a
// keyring still to be created is no obstacle (the kernel layer holds pairings meanwhile) until it is attached.
TEST(PairingReadiness, ReadOffTheLayeredStoreBelowTheChunks) {
  auto kernel = std::make_shared<FakeSecretStore>();
  auto durable = std::make_shared<FakeSecretStore>();
  auto layered = std::make_shared<LayeredSecretStore>(kernel, durable);
  storage::chunked::ChunkedSecretStore store(layered);
  EXPECT_EQ(key_store_readiness(store), KeyStoreReadiness::usable);

  durable->inject({FakeSecretStore::Op::get, {}, storage::StorageError::backend("keyring gone"), 1});
  EXPECT_FALSE(store.get("revoked_peer_fingerprints"));
  EXPECT_EQ(key_store_readiness(store), KeyStoreReadiness::failing);
  EXPECT_TRUE(store.get("revoked_peer_fingerprints"));
  EXPECT_EQ(key_store_readiness(store), KeyStoreReadiness::usable);

  storage::chunked::ChunkedSecretStore locked(
      std::make_shared<LayeredSecretStore>(kernel, durable, DurableLayer::locked));
  EXPECT_EQ(key_store_readiness(locked), KeyStoreReadiness::locked);
  auto awaiting_layers = std::make_shared<LayeredSecretStore>(kernel, nullptr, DurableLayer::awaiting);
  storage::chunked::ChunkedSecretStore awaiting(awaiting_layers);
  EXPECT_EQ(key_store_readiness(awaiting), KeyStoreReadiness::awaiting_keyring);
  kernel->inject({FakeSecretStore::Op::get, {}, storage::StorageError::backend("kernel store gone"), 1});
  EXPECT_FALSE(awaiting.get("paired_devices"));
  EXPECT_EQ(key_store_readiness(awaiting), KeyStoreReadiness::failing);
  EXPECT_TRUE(awaiting.get("paired_devices"));
  awaiting_layers->attach_durable(std::make_shared<FakeSecretStore>(), {});
  EXPECT_EQ(key_store_readiness(awaiting), KeyStoreReadiness::usable);
  EXPECT_EQ(key_store_readiness(*kernel), KeyStoreReadiness::usable);
}

}  // namespace
}  // namespace quorva::network
