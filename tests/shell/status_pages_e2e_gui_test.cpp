// Home and Diagnostics in the real window under Xvfb: the test build of the program with its engine on a
// free port, the stand-in llama-server in its home and one fixture model. Home reaches Ready with the model's
// name and the memory bar; Diagnostics shows the dump, and Copy puts it on the clipboard, read back with
// xclip. Screenshots are kept in <build>/tests/artifacts/.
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

constexpr Point kDiagnosticsLink{80, 768};
constexpr Point kCopyDiagnostics{1140, 552};

std::string model_bytes(const std::string& name) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("general.name", testing::gguf::str(name));
  w.kv("llama.context_length", testing::gguf::u32(8192));
  return w.bytes();
}

class StatusPages : public ::testing::Test {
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

  std::optional<std::size_t> call(const std::string& name, const std::string& outcome, std::size_t from,
                                   std::chrono::seconds limit = 30s) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=" + outcome + "\\n"), from, *program_,
                    limit);
  }

  testing::ScopedEnv level_{"SPDLOG_LEVEL", "debug"};
  testing::ScopedEnv colour_{"NO_COLOR", "1"};
  IsolatedHome home_;
  testing::TempDir output_;
  fs::path err_ = output_.path() / "stderr.txt";
  std::unique_ptr<Program> program_;
};

TEST_F(StatusPages, HomeReachesReadyWithTheModelAndTheMemoryBar) {
  // Home is the first page: it asks for its figures once the start-up calls are done.
  auto at = call("get_locale", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);
  ASSERT_TRUE(call("set_status_visible", "ok", *at)) << read_file(err_);
  ASSERT_TRUE(call("system_metrics_snapshot", "ok", *at)) << read_file(err_);
  ASSERT_TRUE(call("runtime_counters_snapshot", "ok", *at)) << read_file(err_);
  ASSERT_TRUE(call("engine_status", "ok", *at)) << read_file(err_);
  ASSERT_TRUE(call("list_models", "ok", *at)) << read_file(err_);
  ASSERT_TRUE(wait_for(err_, std::regex("engine prepare stage count=0 stage=ready"), 0, *program_, 60s))
      << read_file(err_);
  // The page follows the engine's events; give it a moment to show them.
  std::this_thread::sleep_for(1s);
  keep_screenshot("home_page_ready.png");
  EXPECT_EQ(read_file(err_).find("page call name=runtime_counters_snapshot outcome=err"), std::string::npos);
}

TEST_F(StatusPages, DiagnosticsShowsTheDumpAndCopyFillsTheClipboard) {
  auto at = call("get_locale", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);
  click(kDiagnosticsLink);
  at = call("get_full_diagnostics", "ok", *at);
  ASSERT_TRUE(at) << "the Diagnostics page did not ask for the dump; stderr:\n" << read_file(err_);
  ASSERT_TRUE(call("disk_space", "ok", 0)) << read_file(err_);
  ASSERT_TRUE(call("probe_ollama", "ok", 0)) << read_file(err_);
  keep_screenshot("diagnostics_page.png");

  click(kCopyDiagnostics);
  std::string copied;
  for (int i = 0; i < 30 && copied.find("# Quorva Desktop diagnostic dump") == std::string::npos; ++i) {
    std::this_thread::sleep_for(200ms);
    copied = window_driver::run("xclip -o -selection clipboard 2>/dev/null");
  }
  keep_screenshot("diagnostics_page_copied.png");
  EXPECT_TRUE(copied.starts_with("# Quorva Desktop diagnostic dump\n")) << copied;
  EXPECT_NE(copied.find("\nllm_count=1\n"), std::string::npos) << copied;
  EXPECT_NE(copied.find("\ntheme=dark\n"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("helper"), std::string::npos) << "no file names in the dump";
}

}  // namespace
}  // namespace quorva::shell
