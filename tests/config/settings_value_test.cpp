// Reading the settings record from a command's parsed argument.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "support/temp_home.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;
using nlohmann::json_literals::operator""_json;
using testing::TempHome;

// Turns parsed JSON into a DesktopSettings through json::from_value and checks what comes back:
// the record for accepted input, the exact message for refused input. The tests share read(),
// which takes a value that is already parsed, so JSON syntax plays no part in the results. A
// TempHome is set up before the first read in each test, because default paths lie under its
// app_data() directory.
json::Result<DesktopSettings> read(const nlohmann::json& v) { return json::from_value<DesktopSettings>(v); }

TEST(SettingsFromValue, MinimalObjectTakesDefaults) {
  TempHome home;
  // The three keys given here are enough, and their values are also the defaults: if the default
  // port, autostart or locale changes, this text has to change with it for the comparison below to
  // hold.
  auto s = read(R"({"backend_port": 11436, "autostart": false, "locale": "en"})"_json);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, DesktopSettings::defaults());
  EXPECT_TRUE(std::filesystem::is_directory(home.app_data() / "models"));
}

// A value of the wrong type is reported before an absent field: the third row also lacks
// backend_port, yet the message is about model_dirs. In the second row both backend_port and
// locale are wrong and only backend_port is named. The out-of-range rows sit just past the limits:
// -1 and 65536 for u16, and 2^32 for u32.
TEST(SettingsFromValue, ErrorsFollowKeyOrder) {
  TempHome home;
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"backend_port": 11436, "autostart": false})", "missing field `locale`"},
      {R"({"backend_port": "x", "locale": 5, "autostart": false})",
       "invalid type: string \"x\", expected u16"},
      {R"({"model_dirs": "x", "autostart": false, "locale": "en"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"backend_port": 65536, "autostart": false, "locale": "en"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"backend_port": -1, "autostart": false, "locale": "en"})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"backend_port": 11436.0, "autostart": false, "locale": "en"})",
       "invalid type: floating point `11436.0`, expected u16"},
      {R"({"backend_port": 1, "autostart": false, "locale": "en", "director_settings": {"mode": "MANUAL"}})",
       "unknown variant `MANUAL`, expected `auto` or `manual`"},
      {R"({"backend_port": 1, "autostart": false, "locale": "en", "director_settings": {"mode": null}})",
       "invalid type: null, expected string or map"},
      {R"({"backend_port": 1, "autostart": false, "locale": "en", "download_paths": {"llm": null}})",
       "invalid type: null, expected a string"},
      {R"({"backend_port": 1, "autostart": false, "locale": "en", "active_runtime_config": null})",
       "invalid type: null, expected struct RuntimeOverrides"},
      {R"({"backend_port": 1, "autostart": false, "locale": "en", "vram_auto_swap_mode": "Auto"})",
       "unknown variant `Auto`, expected one of `auto`, `force_coexist`, `force_swap`"},
      {R"({"backend_port": 1, "autostart": false, "locale": "en", "vram_auto_swap_mode": 3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"backend_port": 1, "autostart": false, "locale": "en",
           "director_settings": {"max_personas_override": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("settings")", "invalid type: string \"settings\", expected struct DesktopSettings"},
      {R"(null)", "invalid type: null, expected struct DesktopSettings"},
  };
  for (const auto& c : cases) {
    auto s = read(nlohmann::json::parse(c.text));
    // Stops the test if a row is accepted, since error() may only be read from a failed result.
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message, c.error) << c.text;
  }
}

TEST(SettingsFromValue, AcceptedForms) {
  TempHome home;
  // A repeated key in the window's text keeps its last value (the parse resolved it).
  auto parsed = nlohmann::json::parse(
      R"({"backend_port": 65535, "autostart": true, "locale": "en", "locale": "pt",
          "llm_backend": {"a": 1}, "network_preference": null, "who": [1],
          "director_settings": {"mode": {"manual": null}},
          "download_paths": {"lora": "/l"},
          "active_sampling_config": null})");
  auto s = read(parsed);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->backend_port, 65535);
  EXPECT_EQ(s->locale, "pt");
  EXPECT_EQ(s->director_settings.mode, DirectorMode::manual);
  EXPECT_EQ(s->download_paths.lora, "/l");
  // Only lora was given, so llm keeps its default instead of becoming empty.
  EXPECT_EQ(s->download_paths.llm, home.app_data() / "models");
  // A null here means no value, while the error table shows null refused for
  // active_runtime_config.
  EXPECT_FALSE(s->active_sampling_config);

  auto empty_director = read(R"({"backend_port": 1, "autostart": false, "locale": "en", "director_settings": {}})"_json);
  ASSERT_TRUE(empty_director);
  EXPECT_EQ(empty_director->director_settings, DirectorSettings{});
}

}  // namespace
}  // namespace quorva::config
