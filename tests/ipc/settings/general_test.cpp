// Language, attestation, the swap mode and the window's two flags.
#include "ipc/commands/settings/general.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "ipc/settings/settings_fixture.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::ipc::commands::settings::general {
namespace {

using nlohmann::json;

// Sends each locale through the command and reads it back twice, from the getter and from the
// stored record, so a refusal must leave both alone.
TEST_F(SettingsCommands, SetLocale) {
  // The length limit is tested on both sides, 16 letters and 17. Hyphen and underscore pass as
  // separators, while digits, spaces and a letter outside ASCII do not.
  struct Case {
    std::string locale;
    bool passes;
  } cases[] = {{"en", true},
               {"pt-BR", true},
               {"zh_Hant", true},
               {std::string(16, 'a'), true},
               {"", false},
               {std::string(17, 'a'), false},
               {"en1", false},
               {"en US", false},
               {" en", false},
               {"d\xc3\xa9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Every row starts from "en", so a refused row must still read "en" afterwards, whatever the
    // row before it stored.
    ASSERT_TRUE(call("set_locale", {{"locale", "en"}}).ok);
    const auto answer = call("set_locale", {{"locale", c.locale}});
    EXPECT_EQ(answer.ok, c.passes) << answer.json;
    EXPECT_EQ(ok("get_locale"), c.passes ? c.locale : "en");
    EXPECT_EQ(stored().locale, c.passes ? c.locale : "en");
  }
  // The same locale again is written all the same.
  std::filesystem::remove(config::settings_path());
  // The locale is "en" already, since the last row was refused. With the file deleted first, its
  // return can only come from a new write.
  ASSERT_TRUE(call("set_locale", {{"locale", "en"}}).ok);
  EXPECT_TRUE(std::filesystem::exists(config::settings_path()));
}


TEST_F(SettingsCommands, SetVramSwapMode) {
  testing::LogCapture logs;
  // Names are matched exactly: other case, a hyphen for the underscore or a space at either end is
  // refused, not corrected.
  for (const char* bad : {"Auto", "FORCE_SWAP", "force-swap", " auto", "auto ", "", "swap"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kind("set_vram_swap_mode", {{"mode", bad}}), "invalid_input");
  }
  EXPECT_EQ(ok("get_vram_swap_mode"), json({{"mode", "auto"}}));

  // "auto" is in force at the start, so it comes last. That way all three calls are real changes
  // and must give three log records.
  for (const char* mode : {"force_swap", "force_coexist", "auto"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(call("set_vram_swap_mode", {{"mode", mode}}).ok);
    EXPECT_EQ(ok("get_vram_swap_mode"), json({{"mode", mode}}));
    EXPECT_EQ(config::vram_swap::to_string(stored().vram_auto_swap_mode), mode);
  }
  const auto toggled = logs.with_message("settings: vram_auto_swap_mode toggled (gates LLM suspend around image gen)");
  ASSERT_EQ(toggled.size(), 3u);
  EXPECT_EQ(testing::LogCapture::field(toggled[0], "mode"), "force_swap");

  // The stored mode again: no write, no log.
  std::filesystem::remove(config::settings_path());
  // Unlike set_locale, this command compares first: with the mode unchanged the deleted file does
  // not come back.
  ASSERT_TRUE(call("set_vram_swap_mode", {{"mode", "auto"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(config::settings_path()));
  EXPECT_EQ(logs.with_message("settings: vram_auto_swap_mode toggled (gates LLM suspend around image gen)").size(), 3u);
}


TEST_F(SettingsCommands, TheAttestationFlagChangesOnlyAfterASuccessfulSave) {
  testing::LogCapture logs;
  ASSERT_TRUE(call("set_require_attested_clients", {{"enabled", true}}).ok);
  EXPECT_EQ(ok("get_require_attested_clients"), true);
  EXPECT_TRUE(stored().require_attested_clients);

  // From here on saves fail, so the next call shows which parts change before the save and which
  // only after it.
  break_settings_file();
  EXPECT_EQ(kind("set_require_attested_clients", {{"enabled", false}}), "io_error");
  // The live flag keeps its value while the record holds the change.
  EXPECT_EQ(ok("get_require_attested_clients"), true);
  // The record and the live flag are two separate values and now differ: false in the record, true
  // in the flag that the getter reads.
  EXPECT_EQ(settings_json()["require_attested_clients"], false);
  // Two records, one for each call, so the toggle is logged even when its save fails.
  EXPECT_EQ(logs.count("settings: require_attested_clients toggled (T-SEC-06 paranoid mode)"), 2u);
}



TEST(GeneralSettings, StoredInMemoryOnlyAndLoggedAtDebug) {
  testing::TempHome home;
  // Booted after the temporary home is in place, so that state and settings file belong to it. The
  // home is declared first and is therefore destroyed last.
  auto state = state::AppState::boot(std::make_shared<testing::FakeSecretStore>());
  const auto file_before = testing::read_file(config::settings_path());
  // The message is logged at debug level and would be dropped under the "info" filter that is put
  // back below.
  log::set_filter("debug");
  testing::LogCapture logs;
  // The two flags get opposite values, and the second call reverses both, so mixed-up arguments
  // could not pass.
  ASSERT_TRUE(set_general_settings(*state, true, false));
  EXPECT_TRUE(state->minimize_to_tray->load());
  EXPECT_FALSE(state->confirm_on_quit->load());
  ASSERT_TRUE(set_general_settings(*state, false, true));
  EXPECT_FALSE(state->minimize_to_tray->load());
  EXPECT_TRUE(state->confirm_on_quit->load());
  log::set_filter("info");

  ASSERT_EQ(logs.count("general settings synced"), 2u);
  const auto records = logs.with_message("general settings synced");
  EXPECT_EQ(records[1].target, "quorva_desktop_lib::ipc::commands::settings");
  EXPECT_EQ(testing::LogCapture::field(records[1], "minimize_to_tray"), "false");
  EXPECT_EQ(testing::LogCapture::field(records[1], "confirm_on_quit"), "true");
  EXPECT_EQ(testing::read_file(config::settings_path()), file_before);
  // The next start begins with both off.
  auto next = state::AppState::boot(std::make_shared<testing::FakeSecretStore>());
  // The second state boots from the same home, where the first had confirm_on_quit on; had that
  // been saved, it would show here.
  EXPECT_FALSE(next->minimize_to_tray->load());
  EXPECT_FALSE(next->confirm_on_quit->load());
}

}  // namespace
}  // namespace quorva::ipc::commands::settings::general
