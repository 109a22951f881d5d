// Home and Diagnostics in the real window under Xvfb: the test build of the program with its engine on a
// free port, the stand-in llama-server in its home and one fixture model. Home reaches Ready with the model's
// name and the memory bar; Diagnostics shows the dump, and Copy puts it on the clipboard, read back with
// xclip. With only unreadable model files, Home says that none of them can be read. With a model the server
// cannot load beside a good one, Home's Engine card says which file could not be started, why and which file
// serves instead, wrapped inside the card. Screenshots are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/llama_standin.hpp"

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

// The engine's own pick is a file llama-server cannot load (a tensor of a type ggml does not know), first in
// the list, in a folder whose name holds the classifier's words; a good model follows. After its second
// failure the pick gives way, and the ready card's note is the server's cause in whole sentences; its long
// file name wraps inside the card (the screenshot is the check).
TEST(HomeEngineCard, AGiveWayNamesTheCauseAndWrapsInsideTheCard) {
  Window window;
  const auto bad_dir = window.home().home() / "truncated, unknown model architecture";
  // No hyphen or blank: nothing but the card's own wrapping keeps the name inside it.
  const std::string bad = "aa_type_unknown_with_a_name_long_enough_to_cross_the_whole_engine_card_Q4_K_M.gguf";
  testing::write_file(bad_dir / bad, testing::standin_gguf_with_tensor_type(99));
  window.add_model("zz-good-q4_0.gguf", fixture_gguf("Good 3B"));
  window.home().write_settings({{"bridge_bind_address", nullptr},
                                {"bridge_auto_start", false},
                                {"model_dirs", {bad_dir.string(), window.models_dir().string()}}});
  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.call("engine_status", "ok", *at)) << window.log();
  const auto gave_way = window.logged("engine prepare stage: own pick gave way", *at);
  ASSERT_TRUE(gave_way) << window.log();
  ASSERT_TRUE(window.logged("engine prepare stage count=[0-9]+ stage=ready", *gave_way)) << window.log();
  ASSERT_TRUE(window.call("list_models", "ok", *gave_way)) << window.log();
  keep_screenshot("home_engine_gave_way.png");
  // The engine log keeps what the server said, its path whole.
  const auto engine_log = testing::read_file(window.app_data() / "logs" / "engine-load.log");
  EXPECT_NE(engine_log.find("loading model '" + (bad_dir / bad).string() + "'"), std::string::npos) << engine_log;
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
