#include "config/settings.hpp"

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "support/temp_home.hpp"

namespace quorva::config {
namespace {

using testing::TempHome;

TEST(SettingsLoad, MissingFileGivesDefaultsAndCreatesModelsDir) {
  TempHome home;
  auto s = load();
  EXPECT_EQ(s, DesktopSettings::defaults());
  EXPECT_TRUE(std::filesystem::is_directory(home.app_data() / "models"));
  EXPECT_FALSE(std::filesystem::exists(home.app_data() / "settings.json"));
}

}  // namespace
}  // namespace quorva::config
