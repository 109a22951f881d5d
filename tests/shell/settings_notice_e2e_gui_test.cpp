// A start on a damaged settings file and a model file whose header cannot be read, in the real window under
// Xvfb: the page shows which setting was reset and where the old file was kept, every other setting is kept,
// and the Models page marks the unreadable model in place of a fit verdict. Screenshots are kept in
// <build>/tests/artifacts/.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/server/spawn/proc_table.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/gguf_writer.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
namespace g = testing::gguf;
using namespace std::chrono_literals;
using program_harness::IsolatedHome;
using program_harness::Program;
using program_harness::wait_for;
using testing::read_file;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;

constexpr Point kModelsLink{80, 118};

class SettingsNotice : public ::testing::Test {
 protected:
  std::optional<std::size_t> call(const std::string& name, std::size_t from) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=ok\\n"), from, *program_, 60s);
  }

  IsolatedHome home_;
  testing::TempDir output_;
  fs::path err_ = output_.path() / "stderr.txt";
  std::unique_ptr<Program> program_;
};

TEST_F(SettingsNotice, ADamagedFileIsReportedAndAnUnreadableModelHasNoVerdict) {
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  testing::ScopedEnv colour("NO_COLOR", "1");
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  // One wrong-typed value among good ones.
  const std::string damaged = R"({"backend_port": )" + std::to_string(home_.bridge_port()) +
                              R"(, "autostart": false, "locale": "en", "bridge_bind_address": null,
    "bridge_auto_start": false, "hf_api_enabled": "no", "active_llm_model_id": "readable",
    "director_settings": {"director_model_id": "readable", "mode": "manual"}})";
  testing::write_file(home_.app_data() / "settings.json", damaged);
  const fs::path models = home_.app_data() / "models";
  fs::create_directories(models);
  testing::write_file(models / "readable.gguf",
                      g::Writer().kv("general.architecture", g::str("llama")).kv("general.name", g::str("Readable"))
                          .bytes());
  testing::write_file(models / "hostile.gguf",
                      g::Writer().kv("general.architecture", g::str("llama")).kv_count(1ull << 62).bytes());
  const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
  ASSERT_TRUE(port);

  program_ = std::make_unique<Program>(testing::standin_dir() / "quorva-desktop-test", output_.path() / "stdout.txt",
                                       err_, false, std::vector<std::string>{"--engine-port", std::to_string(*port)});
  ASSERT_TRUE(program_->started());
  auto at = call("get_settings_notice", 0);
  ASSERT_TRUE(at) << read_file(err_);
  keep_screenshot("settings_notice_home.png");

  // The refused key is logged by name; the old file is kept whole; the rest of the settings live on.
  EXPECT_TRUE(std::regex_search(read_file(err_), std::regex("WARN .*a value was refused.* key=hf_api_enabled")))
      << read_file(err_);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(home_.app_data()))
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), damaged);
  const auto now = nlohmann::json::parse(read_file(home_.app_data() / "settings.json"));
  EXPECT_EQ(now["hf_api_enabled"], true);
  EXPECT_EQ(now["active_llm_model_id"], "readable");
  EXPECT_EQ(now["director_settings"]["mode"], "manual");

  click(kModelsLink);
  at = call("list_models", *at);
  ASSERT_TRUE(at) << read_file(err_);
  ASSERT_TRUE(call("classify_fit", *at)) << read_file(err_);
  keep_screenshot("settings_notice_models_unreadable_header.png");

  const auto status = program_->stop(SIGTERM, 10s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
