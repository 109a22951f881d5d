/*
 * Runs the revocation and paired-device helpers against a fake secret store, to pin down what
 * callers get back. One test makes reads, writes or parsing fail and expects the same error JSON
 * each time; the other checks that results come through unchanged.
 */
#include "ipc/persistence.hpp"

#include <gtest/gtest.h>

#include "support/fake_secret_store.hpp"

namespace quorva::ipc::persistence {
namespace {

using storage::StorageError;
using testing::FakeSecretStore;
using Op = FakeSecretStore::Op;

constexpr std::string_view kRevoked = "revoked_peer_fingerprints";

// The commands see every failure of the paired-device store as storage_error, whatever the store said.
TEST(Persistence, StoreFailuresAreStorageErrors) {
  struct Case {
    const char* name;
    // Runs after the list is seeded, so the garbage case replaces the good value.
    std::function<void(FakeSecretStore&)> arrange;
  };
  const Case cases[] = {
      {"read fails", [](FakeSecretStore& s) { s.inject({Op::get, {}, StorageError::backend("down")}); }},
      {"write fails", [](FakeSecretStore& s) { s.inject({Op::put, {}, StorageError::permission_denied()}); }},
      {"garbage", [](FakeSecretStore& s) { s.set_raw(std::string(kRevoked), "[\"a\",oops"); }},
  };
  const nlohmann::json expected{{"kind", "storage_error"}};
  for (const auto& c : cases) {
    // A new store for each case keeps one injected failure from leaking into the next.
    FakeSecretStore store;
    // The entry dropped below must exist: dropping an absent one succeeds with false, and the
    // write failure would not show.
    store.set_raw(kRevoked, R"(["kept"])");
    c.arrange(store);
    auto appended = append_revocation(store, "new");
    ASSERT_FALSE(appended) << c.name;
    EXPECT_EQ(appended.error().to_json(), expected) << c.name;
    auto dropped = drop_revocation(store, "kept");
    ASSERT_FALSE(dropped) << c.name;
    EXPECT_EQ(dropped.error().to_json(), expected) << c.name;
  }

  FakeSecretStore store;
  store.inject({Op::put, {}, StorageError::backend("down"), 1});
  // Even an empty list has to be written, or the injected put failure would go unseen.
  auto persisted = persistence::persist_devices(store, {});
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().to_json(), expected);
}

TEST(Persistence, SuccessPassesThrough) {
  FakeSecretStore store;
  const std::vector<PairedDevice> devices{{"a", "A", 1, false, "f", 2, std::nullopt}};
  // Qualified: the rows' own namespace has the store's function of the same name.
  ASSERT_TRUE(persistence::persist_devices(store, devices));
  EXPECT_EQ(network::paired_devices::PAIRED_DEVICES.load(store), devices);
  ASSERT_TRUE(append_revocation(store, "fp"));
  EXPECT_EQ(drop_revocation(store, "fp"), true);
  // The entry is already gone: that is a successful false, not an error.
  EXPECT_EQ(drop_revocation(store, "fp"), false);
}

}  // namespace
}  // namespace quorva::ipc::persistence
