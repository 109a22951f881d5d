/*
 * Checks how a list of strings passes between a repo and a secret store as JSON text, with a fake
 * store standing in for the real one. The tests plant or read the raw text under the repo's key,
 * so the stored format is checked apart from the repo's own parsing. Errors injected into the fake
 * show which calls report a failure and which hide it.
 */
#include "storage/typed_repo.hpp"

#include <gtest/gtest.h>

#include "support/fake_secret_store.hpp"

namespace quorva::storage::typed_repo {
namespace {

using testing::FakeSecretStore;
using Strings = std::vector<std::string>;

// The tests reach the same entry through the fake's raw access, so their key must stay equal to
// this one.
constexpr SecretJsonRepo<std::string> kRepo{"list"};

TEST(SecretJsonRepo, LoadIsTolerantTryLoadTellsWhy) {
  struct Case {
    std::optional<std::string> stored;  // nothing: absent
    std::optional<Strings> parsed;      // nothing: unparsable
  };
  // Whitespace around the array is accepted, but any other text after it is not, and one element
  // of the wrong type fails the whole list. The byte 0xff never occurs in UTF-8.
  const Case cases[] = {
      {std::nullopt, Strings{}},
      {"[]", Strings{}},
      {R"(["a","b"])", Strings{"a", "b"}},
      {" \n[\"a\" , \"b\"]\r\n\t ", Strings{"a", "b"}},
      {"not json", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"(["a"] x)", std::nullopt},
      {R"(["a"]])", std::nullopt},
      {"[\"\xff\"]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSecretStore store;
    if (c.stored) store.set_raw("list", *c.stored);
    const auto label = c.stored.value_or("<absent>");
    EXPECT_EQ(kRepo.load(store), c.parsed.value_or(Strings{})) << label;
    auto tried = kRepo.try_load(store);
    if (c.parsed) {
      // The assertion must come before the dereference below, which needs a value to be present.
      ASSERT_TRUE(tried) << label;
      EXPECT_EQ(*tried, *c.parsed);
    } else {
      ASSERT_FALSE(tried) << label;
      EXPECT_EQ(tried.error().kind(), StorageError::Serialization) << label;
    }
  }
}

TEST(SecretJsonRepo, StoreErrorsAreNotEmptyLists) {
  FakeSecretStore store;
  // The stored list has an element, so an empty result from load can only come from the injected
  // error.
  store.set_raw("list", R"(["a"])");
  store.inject({FakeSecretStore::Op::get, {}, StorageError::backend("keyring down")});
  EXPECT_EQ(kRepo.try_load(store).error(), StorageError::backend("keyring down"));
  EXPECT_TRUE(kRepo.load(store).empty());
}

TEST(SecretJsonRepo, SaveWritesTheCompactArray) {
  FakeSecretStore store;
  ASSERT_TRUE(kRepo.save(store, Strings{}));
  EXPECT_EQ(store.raw("list"), "[]");
  ASSERT_TRUE(kRepo.save(store, Strings{"fp:1", "quote\"d"}));
  EXPECT_EQ(store.raw("list"), R"(["fp:1","quote\"d"])");
  EXPECT_EQ(kRepo.load(store), (Strings{"fp:1", "quote\"d"}));

  store.inject({FakeSecretStore::Op::put, {}, StorageError::backend("full"), 1});
  EXPECT_EQ(kRepo.save(store, Strings{"x"}).error(), StorageError::backend("full"));
}

TEST(SecretJsonRepo, TextThatCannotBeStoredAsJsonIsRefused) {
  FakeSecretStore store;
  store.set_raw("list", R"(["kept"])");
  // 0xc3 starts a two-byte UTF-8 sequence that never ends here. The valid first element must not
  // be written either: the old text has to survive whole.
  auto r = kRepo.save(store, Strings{"ok", "bad\xc3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Serialization);
  EXPECT_EQ(store.raw("list"), R"(["kept"])");
}

}  // namespace
}  // namespace quorva::storage::typed_repo
