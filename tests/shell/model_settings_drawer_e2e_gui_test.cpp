// The Models page's settings drawer in the real window under Xvfb: the test build of the program with its
// engine on a free port and the stand-in llama-server in its home, one fixture model that the engine loads
// on its own. Driven like a user with xdotool: the drawer opened, the active model's context length changed
// and applied; the engine restarts it (starting, warming, ready), the sidecar holds the new length and the
// page says so. Then the Settings page's Generation and Director sections. Screenshots are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "llm/server/sidecar.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/gguf_writer.hpp"


namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;
using window_driver::xdotool;

// The "Settings" link under the model's name, then the drawer's context length field and its Apply button.
constexpr Point kOpenSettings{303, 335};
constexpr Point kTokens{1000, 150};
constexpr Point kCloseDrawer{1218, 36};
constexpr Point kPageTitle{295, 86};

std::string model_bytes() {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("general.name", testing::gguf::str("Only model"));
  w.kv("llama.context_length", testing::gguf::u32(8192));
  w.kv("llama.block_count", testing::gguf::u32(32));
  w.kv("llama.attention.head_count", testing::gguf::u32(32));
  w.kv("llama.attention.head_count_kv", testing::gguf::u32(8));
  w.kv("llama.embedding_length", testing::gguf::u32(4096));
  w.kv("quorva.standin.load_ms", testing::gguf::u32(1500));
  return w.bytes();
}

TEST(ModelSettingsDrawer, ANewContextLengthRestartsTheActiveModelUntilReady) {
  Window window;
  const fs::path model = window.add_model("only.gguf", model_bytes());

  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("engine prepare stage count=0 stage=ready")) << window.log();

  at = window.open(Rail::models, "list_models", *at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << window.log();

  keep_screenshot("model_settings_listed.png");
  click(kOpenSettings);
  at = window.call("get_ctx_length", "ok", *at);
  ASSERT_TRUE(at) << "the drawer did not open; stderr:\n" << window.log();
  ASSERT_TRUE(window.call("estimate_llm_vram", "ok", *at)) << window.log();
  keep_screenshot("model_settings_drawer_open.png");

  click(kTokens);
  xdotool("key --delay 50 ctrl+a");
  window_driver::type("16384");
  // Apply is the next control: reached by keys, which cannot overtake the digits still on their way to the page.
  xdotool("key --delay 60 Tab Return");
  keep_screenshot("model_settings_drawer_restarting.png");
  at = window.call("set_ctx_length", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("set_ctx_length applied id_len=4 ctx=16384 is_active=true reload_required=true", 0))
      << window.log();
  const auto sidecar = llm::server::sidecar::read_sidecar(model);
  ASSERT_TRUE(sidecar && sidecar->runtime_overrides);
  EXPECT_EQ(sidecar->runtime_overrides->context_length, std::optional(16384u));
  keep_screenshot("model_settings_drawer_ready.png");

  // Settings: the Generation and Director sections read the same records.
  click(kCloseDrawer);
  // The page asks for both as it opens, in either order.
  const auto opening = *at;
  at = window.open(Rail::settings, "get_active_runtime", opening);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.call("director_status_snapshot", "ok", opening)) << window.log();
  click(kPageTitle);
  xdotool("key --delay 100 End");
  keep_screenshot("settings_generation_director.png");
}

}  // namespace
}  // namespace quorva::shell
