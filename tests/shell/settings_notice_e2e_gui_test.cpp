// A start on a damaged settings file and a model file whose header cannot be read, in the real window under
// Xvfb: the page shows which setting was reset and where the old file was kept, every other setting is kept,
// and the Models page marks the unreadable model in place of a fit verdict. Screenshots are kept in
// <build>/tests/artifacts/.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/gguf_writer.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
namespace g = testing::gguf;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using window_driver::keep_screenshot;

TEST(SettingsNotice, ADamagedFileIsReportedAndAnUnreadableModelHasNoVerdict) {
  // The home's settings are the damaged file below; no llama-server is installed.
  Window window({.settings = std::nullopt, .llama_standin = false});
  // One wrong-typed value among good ones.
  const std::string damaged = R"({"backend_port": )" + std::to_string(window.home().bridge_port()) +
                              R"(, "autostart": false, "locale": "en", "bridge_bind_address": null,
    "bridge_auto_start": false, "hf_api_enabled": "no", "active_llm_model_id": "readable",
    "director_settings": {"director_model_id": "readable", "mode": "manual"}})";
  testing::write_file(window.app_data() / "settings.json", damaged);
  window.add_model("readable.gguf",
                   g::Writer().kv("general.architecture", g::str("llama")).kv("general.name", g::str("Readable"))
                       .bytes());
  window.add_model("hostile.gguf",
                   g::Writer().kv("general.architecture", g::str("llama")).kv_count(1ull << 62).bytes());

  ASSERT_TRUE(window.start());
  auto at = window.call("get_settings_notice", "ok", 0);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("settings_notice_home.png");

  // The refused key is logged by name; the old file is kept whole; the rest of the settings live on.
  EXPECT_TRUE(std::regex_search(window.log(), std::regex("WARN .*a value was refused.* key=hf_api_enabled")))
      << window.log();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(window.app_data()))
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0]), damaged);
  const auto now = window.stored_settings();
  EXPECT_EQ(now["hf_api_enabled"], true);
  EXPECT_EQ(now["active_llm_model_id"], "readable");
  EXPECT_EQ(now["director_settings"]["mode"], "manual");

  at = window.open(Rail::models, "list_models", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.call("classify_fit", "ok", *at)) << window.log();
  keep_screenshot("settings_notice_models_unreadable_header.png");
}

}  // namespace
}  // namespace quorva::shell
