#include "ipc/commands/settings.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::ipc::commands::settings {
namespace {

TEST(GeneralSettings, StoredInMemoryOnlyAndLoggedAtDebug) {
  testing::TempHome home;
  auto state = state::AppState::boot(std::make_shared<testing::FakeSecretStore>());
  const auto file_before = testing::read_file(config::settings_path());
  log::set_filter("debug");
  testing::LogCapture logs;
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
  EXPECT_FALSE(next->minimize_to_tray->load());
  EXPECT_FALSE(next->confirm_on_quit->load());
}

}  // namespace
}  // namespace quorva::ipc::commands::settings
