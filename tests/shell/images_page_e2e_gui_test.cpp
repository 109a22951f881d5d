// The Images page in the real window under Xvfb: the test build of the program with its engine on a free port
// and the stand-in llama-server in its home, and no image model installed. The page lists the image side and
// shows its empty state; its Get models button opens the installs, which ask for the curated list. Screenshots
// are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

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
using namespace std::chrono_literals;
using program_harness::IsolatedHome;
using program_harness::Program;
using program_harness::wait_for;
using testing::read_file;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;

constexpr Point kImagesLink{80, 278};
// The empty state's Get models button, below its heading and sentence.
constexpr Point kGetModels{322, 302};

std::string model_bytes(const std::string& name) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("general.name", testing::gguf::str(name));
  w.kv("llama.context_length", testing::gguf::u32(8192));
  return w.bytes();
}

class ImagesPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::join_fresh_session_keyring());
    home_.write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
    fs::create_directories(home_.app_data() / "llama");
    fs::create_symlink(testing::standin_dir() / "llama-server", home_.app_data() / "llama" / "llama-server");
    fs::create_directories(home_.app_data() / "models");
    testing::write_file(home_.app_data() / "models" / "helper.gguf", model_bytes("Helper 3B"));
    const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
    ASSERT_TRUE(port);
    program_ = std::make_unique<Program>(testing::standin_dir() / "quorva-desktop-test",
                                         output_.path() / "stdout.txt", err_, false,
                                         std::vector<std::string>{"--engine-port", std::to_string(*port)});
    ASSERT_TRUE(program_->started());
  }
  void TearDown() override {
    if (program_) {
      EXPECT_TRUE(program_->stop(SIGTERM, 10s)) << "the program did not end on SIGTERM";
    }
  }

  // A call's outcome: "ok", or "rejected" where this build answers that it has no such listing yet.
  std::optional<std::size_t> call(const std::string& name, std::size_t from, std::chrono::seconds limit = 30s) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=(ok|rejected)\\n"), from, *program_,
                    limit);
  }

  testing::ScopedEnv level_{"SPDLOG_LEVEL", "debug"};
  testing::ScopedEnv colour_{"NO_COLOR", "1"};
  IsolatedHome home_;
  testing::TempDir output_;
  fs::path err_ = output_.path() / "stderr.txt";
  std::unique_ptr<Program> program_;
};

TEST_F(ImagesPage, ShowsItsEmptyStateAndGetModelsOpensTheInstalls) {
  auto at = wait_for(err_, std::regex("DEBUG page call name=get_locale outcome=ok\\n"), 0, *program_, 30s);
  ASSERT_TRUE(at) << read_file(err_);
  click(kImagesLink);
  at = call("list_image_models", *at);
  ASSERT_TRUE(at) << "the Images page did not list its models; stderr:\n" << read_file(err_);
  ASSERT_TRUE(call("get_flux_companion_status", 0)) << read_file(err_);
  std::this_thread::sleep_for(500ms);
  keep_screenshot("images_page_empty.png");

  click(kGetModels);
  ASSERT_TRUE(call("list_curated_image_models", *at)) << "Get models did not open the installs; stderr:\n"
                                                     << read_file(err_);
  std::this_thread::sleep_for(500ms);
  keep_screenshot("images_page_get_models.png");
}

}  // namespace
}  // namespace quorva::shell
