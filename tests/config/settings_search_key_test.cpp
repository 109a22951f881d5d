// The optional "civitai_search_key" setting: absent, nothing of it is written anywhere.
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include "civitai/endpoints.hpp"

namespace quorva::config {
namespace {

// An unset key is left out of both text forms, where other unset optionals such as
// bridge_bind_address are written as null.
TEST(SettingsSearchKey, WrittenOnlyWhenSet) {
  const auto minimal = storage::json::from_text<DesktopSettings>(R"({"backend_port":1,"autostart":false,"locale":"en"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->civitai_search_key.has_value());
  const auto compact = to_compact_text(*minimal).value();
  EXPECT_EQ(compact.find("civitai_search_key"), std::string::npos);
  // The 17 members are the rest of the record, unset optionals included as null; an eighteenth
  // would be the key written after all.
  EXPECT_EQ(nlohmann::json::parse(compact).size(), 17u);
  EXPECT_EQ(to_file_text(*minimal).value().find("civitai_search_key"), std::string::npos);

  auto with_key = storage::json::from_text<DesktopSettings>(
      R"({"backend_port":1,"autostart":false,"locale":"en","civitai_search_key":"abc"})");
  ASSERT_TRUE(with_key.has_value());
  EXPECT_EQ(with_key->civitai_search_key, "abc");
  const auto back = storage::json::from_text<DesktopSettings>(to_file_text(*with_key).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *with_key);
  // The strict reader fails the whole record over a key of the wrong type; 5 is not turned into
  // text.
  EXPECT_FALSE(storage::json::from_text<DesktopSettings>(
                   R"({"backend_port":1,"autostart":false,"locale":"en","civitai_search_key":5})")
                   .has_value());
  // An explicit null reads as unset, the same as a missing key.
  EXPECT_FALSE(storage::json::from_text<DesktopSettings>(
                   R"({"backend_port":1,"autostart":false,"locale":"en","civitai_search_key":null})")
                   ->civitai_search_key.has_value());

  // With no key set the endpoints take the public one; a set key replaces it.
  EXPECT_EQ(civitai::Endpoints::from_settings(*minimal).search_key, civitai::kPublicSearchKey);
  EXPECT_EQ(civitai::Endpoints::from_settings(*with_key).search_key, "abc");
}

}  // namespace
}  // namespace quorva::config
