#pragma once
// The Settings page's command table over a booted state in a private home, with a way to make every save fail.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ipc/command_fixture.hpp"

namespace quorva::ipc::commands::settings {

class SettingsCommands : public testing::CommandFixture {
 protected:
  // Turns settings.json into a directory: every save fails from here on.
  static void break_settings_file() {
    std::filesystem::remove(config::settings_path());
    std::filesystem::create_directories(config::settings_path());
  }
  nlohmann::json save(const nlohmann::json& record) { return nlohmann::json{{"settings", record}}; }
};

}  // namespace quorva::ipc::commands::settings
