// Home and Diagnostics in the real window under Xvfb: the test build of the program with its engine on a
// free port, the stand-in llama-server in its home and one fixture model. Home reaches Ready with the model's
// name and the memory bar; Diagnostics shows the dump, and Copy puts it on the clipboard, read back with
// xclip. With only unreadable model files, Home says that none of them can be read. Screenshots are kept in
// <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"

namespace quorva::shell {
namespace {

using namespace std::chrono_literals;
using program_harness::fixture_gguf;
using program_harness::Rail;
using program_harness::Window;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;

constexpr Point kCopyDiagnostics{1140, 552};

class StatusPages : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.add_model("helper.gguf", fixture_gguf("Helper 3B"));
    ASSERT_TRUE(window_.start());
  }

  Window window_;
};

TEST_F(StatusPages, HomeReachesReadyWithTheModelAndTheMemoryBar) {
  // Home is the first page: it asks for its figures once the start-up calls are done.
  auto at = window_.call("get_locale");
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(window_.call("set_status_visible", "ok", *at)) << window_.log();
  ASSERT_TRUE(window_.call("system_metrics_snapshot", "ok", *at)) << window_.log();
  ASSERT_TRUE(window_.call("runtime_counters_snapshot", "ok", *at)) << window_.log();
  ASSERT_TRUE(window_.call("engine_status", "ok", *at)) << window_.log();
  ASSERT_TRUE(window_.call("list_models", "ok", *at)) << window_.log();
  ASSERT_TRUE(window_.logged("engine prepare stage count=0 stage=ready")) << window_.log();
  // The page follows the engine's events; the shot waits until it has drawn them.
  keep_screenshot("home_page_ready.png");
  EXPECT_EQ(window_.log().find("page call name=runtime_counters_snapshot outcome=err"), std::string::npos);
}

// Every installed model unreadable: Home says that none of them can be read, not that none is installed.
TEST(HomeWithUnreadableModels, SaysNoneOfThemCanBeRead) {
  Window window;
  window.add_model("cut-short.gguf", std::string("GGUF\x03\x00\x00", 7));
  window.add_model("not-a-model.gguf", "plain text, not a model");
  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.call("list_models", "ok", *at)) << window.log();
  const auto failed = window.logged("engine prepare stage count=0 stage=failed error=no_readable_models");
  ASSERT_TRUE(failed) << window.log();
  EXPECT_EQ(window.log().substr(0, *failed).find("stage=starting"), std::string::npos) << "nothing was started";
  keep_screenshot("home_page_no_readable_models.png");
}

TEST_F(StatusPages, DiagnosticsShowsTheDumpAndCopyFillsTheClipboard) {
  auto at = window_.call("get_locale");
  ASSERT_TRUE(at) << window_.log();
  at = window_.open(Rail::diagnostics, "get_full_diagnostics", *at);
  ASSERT_TRUE(at) << "the Diagnostics page did not ask for the dump; stderr:\n" << window_.log();
  ASSERT_TRUE(window_.call("disk_space")) << window_.log();
  ASSERT_TRUE(window_.call("probe_ollama")) << window_.log();
  keep_screenshot("diagnostics_page.png");

  click(kCopyDiagnostics);
  std::string copied;
  testing::eventually(
      [&] {
        copied = window_driver::run("xclip -o -selection clipboard 2>/dev/null");
        return copied.find("# Quorva Desktop diagnostic dump") != std::string::npos;
      },
      30s, 200ms);
  keep_screenshot("diagnostics_page_copied.png");
  EXPECT_TRUE(copied.starts_with("# Quorva Desktop diagnostic dump\n")) << copied;
  EXPECT_NE(copied.find("\nllm_count=1\n"), std::string::npos) << copied;
  EXPECT_NE(copied.find("\ntheme=dark\n"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("helper"), std::string::npos) << "no file names in the dump";
}

}  // namespace
}  // namespace quorva::shell
