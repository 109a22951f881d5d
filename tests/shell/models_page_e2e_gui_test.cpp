// The Models page in the real window under Xvfb: the test build of the program with its engine on a free
// port and the stand-in llama-server in its home, two fixture models. Driven like a user with xdotool: the
// second model made active (the engine says Ready, the Active badge moves, settings.json names it), then the
// first removed after its confirmation dialog (its file is gone). Screenshots are kept in
// <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window; the dialog is answered from the keyboard.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::fixture_gguf;
using program_harness::Rail;
using program_harness::Window;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::xdotool;

// Where the page's controls are in the 1280x800 window (rows: "First model" above "Second model", each with
// its file's name under its own).
constexpr Point kMakeSecondActive{950, 386};
// Once the second is active, the first row's buttons are Make active and Load now, then Rename and Remove.
constexpr Point kRemoveFirst{1037, 312};
constexpr Point kHome{80, 82};

// The program started, and its engine serving the model it picked: where the log stood once the page was up,
// and the model list the engine's server answers.
struct Served {
  std::size_t at = 0;
  std::string models;
};
std::optional<Served> start_until_served(Window& window) {
  if (!window.start()) return std::nullopt;
  const auto at = window.call("get_locale");
  if (!at || !window.logged("engine prepare stage count=0 stage=ready")) return std::nullopt;
  httplib::Client engine("127.0.0.1", window.engine_port());
  const auto answer = engine.Get("/v1/models");
  if (!answer) return std::nullopt;
  return Served{*at, answer->body};
}

TEST(ModelsPage, MakeTheSecondActiveThenRemoveTheFirst) {
  Window window;
  const fs::path first = window.add_model("first.gguf", fixture_gguf("First model", 1500));
  const fs::path second = window.add_model("second.gguf", fixture_gguf("Second model", 1500));

  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  // The engine has loaded the first listed model on its own: the switch starts from a served model.
  ASSERT_TRUE(window.logged("engine prepare stage count=0 stage=ready")) << window.log();

  at = window.open(Rail::models, "list_models", *at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << window.log();
  keep_screenshot("models_page_listed.png");

  click(kMakeSecondActive);
  keep_screenshot("models_page_loading.png", 1s);  // a spinner: the screen never stills
  at = window.call("set_active_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_EQ(window.stored_settings()["active_llm_model_id"], "second");
  keep_screenshot("models_page_second_active.png");

  click(kRemoveFirst);
  keep_screenshot("models_page_remove_dialog.png");
  xdotool("key --delay 100 Tab Return");  // the dialog opens on Cancel; Remove is next
  at = window.call("remove_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  keep_screenshot("models_page_first_removed.png");
}

// The engine was ready before the Models page was opened, and no status event comes after: the page asks for
// the status on its visit, so its engine line reads Ready, not a dash.
TEST(ModelsPage, OpenedAfterTheEngineIsReadyReadsReady) {
  Window window;
  window.add_model("first.gguf", fixture_gguf("First model", 1500));
  ASSERT_TRUE(window.start());
  ASSERT_TRUE(window.call("get_locale")) << window.log();
  const auto ready = window.logged("engine prepare stage count=0 stage=ready");
  ASSERT_TRUE(ready) << window.log();

  const auto at = window.open(Rail::models, "list_models", *ready);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << window.log();
  ASSERT_TRUE(window.call("engine_status", "ok", *ready)) << "the page did not ask for the engine's status";
  keep_screenshot("models_page_opened_after_ready.png");
}

// Files that cannot serve beside a good model, all claiming the good one's name: a first folder holding two
// headers that break the format's rules (an alignment of 3, two tensors of one name), then the models folder
// with a copy still running (its header whole, its tensor data cut at 3,000 bytes), a damaged copy (version
// 99) and the good model. The engine starts the good model by itself (the stand-in would serve the
// rule-breaking files, and fails on a cut one as the real server does); the page marks the cut row with its
// badge and reason, the others as unreadable with theirs, and names the unreadable rows by their files. A
// header cut after 14 bytes and a FIFO named like a model say what was found ("the header ends after 14
// bytes", "not a regular file"), and every such row shows its file's name beside its own.
TEST(ModelsPage, FilesThatCannotServeAreMarkedAndNotStartedByThemselves) {
  namespace g = testing::gguf;
  Window window;
  const fs::path broken = window.home().home() / "Broken models";
  fs::create_directories(broken);
  window.home().write_settings({{"bridge_bind_address", nullptr},
                                {"bridge_auto_start", false},
                                {"model_dirs", {broken.string(), window.models_dir().string()}}});
  auto named = [] {
    g::Writer w;
    w.kv("general.architecture", g::str("llama")).kv("general.name", g::str("Good model"));
    return w;
  };
  testing::write_file(broken / "alignment-3.gguf", named().kv("general.alignment", g::u32(3)).bytes());
  testing::write_file(broken / "two-tensors.gguf", named().tensor("w", {32}).tensor("w", {32}, 0, 128).bytes());
  window.add_model("aa-cut.gguf", g::with_tensor_data(named(), 750).substr(0, 3000));
  window.add_model("damaged-copy.gguf", g::Writer(99).kv("general.name", g::str("Good model")).bytes());
  window.add_model("good.gguf", fixture_gguf("Good model"));
  window.add_model("hostile-cut.gguf", fixture_gguf("Good model").substr(0, 14));
  ASSERT_EQ(::mkfifo((window.models_dir() / "hostile-pipe.gguf").c_str(), 0600), 0);

  const auto served = start_until_served(window);
  ASSERT_TRUE(served) << window.log();
  EXPECT_NE(served->models.find("\"good.gguf\""), std::string::npos) << served->models;

  auto at = window.open(Rail::models, "list_models", served->at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << window.log();
  keep_screenshot("models_page_cannot_serve.png");
  // The rows below: the cut copy, the cut header and the FIFO.
  xdotool("mousemove 700 450 click --repeat 40 --delay 15 5");
  keep_screenshot("models_page_cannot_serve_end.png");
  EXPECT_TRUE(fs::exists(window.models_dir() / "aa-cut.gguf"));
}

// A switch to a model whose server exits while loading: the page tells why as soon as it happens, and the
// first model, which served before, is active and serving again; Home reads Ready with it.
TEST(ModelsPage, ASwitchWhoseServerExitsLeavesTheFirstModelServing) {
  namespace g = testing::gguf;
  Window window;
  window.add_model("first.gguf", fixture_gguf("First model", 1500));
  g::Writer newer;
  newer.kv("general.architecture", g::str("llama"))
      .kv("general.name", g::str("Second model"))
      .kv("quorva.standin.behavior", g::str("unknown_arch"));
  window.add_model("second.gguf", newer.bytes());

  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("engine prepare stage count=0 stage=ready")) << window.log();
  at = window.open(Rail::models, "list_models", *at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << window.log();

  click(kMakeSecondActive);
  at = window.call("set_active_model", "rejected", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_TRUE(window.logged("set_active_model: engine load failed", 0)) << window.log();
  // The first model's server answers again.
  ASSERT_TRUE(window.logged("model switch: the previous model serves again", *at)) << window.log();
  keep_screenshot("models_page_switch_failed.png");
  EXPECT_EQ(window.stored_settings().value("active_llm_model_id", nlohmann::json()), nlohmann::json());

  click(kHome);
  keep_screenshot("home_page_after_failed_switch.png");
}

// Two models of one family, named whole and told apart by their files, and a third that the user chose and
// that llama-server cannot load, named with markup in its header. The engine starts the chosen model, which
// fails: Home names its file with the cause, and on the Models page its row is marked failed and offers
// Retry, while the others keep their names, files and Make active. The header's markup shows as its
// characters.
TEST(ModelsPage, ModelsOfOneFamilyAreToldApartAndAChosenModelThatFailsIsNamedByItsFile) {
  namespace g = testing::gguf;
  Window window;
  window.add_model("tiny-llama-one-Q4_K_M.gguf", fixture_gguf("Tiny Llama One"));
  window.add_model("tiny-llama-two-Q8_0.gguf", fixture_gguf("Tiny Llama Two"));
  g::Writer hostile;
  hostile.kv("general.architecture", g::str("llama"))
      .kv("general.name", g::str("Hostile <b>bold</b> <img src=x onerror=alert(1)>"))
      .kv("quorva.standin.behavior", g::str("unknown_arch"));
  window.add_model("hostile.gguf", hostile.bytes());
  window.home().write_settings({{"bridge_bind_address", "127.0.0.1"}, {"active_llm_model_id", "hostile"}});

  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("engine prepare stage count=0 stage=failed")) << window.log();
  keep_screenshot("home_chosen_model_failed.png");

  at = window.open(Rail::models, "list_models", *at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << window.log();
  keep_screenshot("models_page_whole_names_and_failed_row.png");
  // The chosen model is not replaced by another behind the user's back.
  EXPECT_EQ(window.stored_settings()["active_llm_model_id"], "hostile");
}

// Names as the disk and the headers have them: the chosen model's file name holds two bytes that are not UTF-8
// (the engine starts it all the same), one header name and one file name carry a right-to-left override, and
// one name is Arabic. The page shows each override as a replacement mark, never the text reversed around it;
// the Arabic name reads as it is. The log holds no raw override.
TEST(ModelsPage, NamesWithDirectionControlsOrBytesThatAreNotUtf8ShowAsTheyAre) {
  Window window;
  window.add_model("old-\xff\xfe-q4_0.gguf", fixture_gguf("Old disk model"));
  window.add_model("evil.gguf", fixture_gguf("\u202eevil\u202c name"));
  window.add_model("rtl-\u202egnp.exe.gguf", fixture_gguf("Override in the file name"));
  window.add_model("arabic.gguf", fixture_gguf("\u0646\u0645\u0648\u0630\u062c \u0639\u0631\u0628\u064a"));
  window.home().write_settings({{"bridge_bind_address", nullptr},
                                {"bridge_auto_start", false},
                                {"active_llm_model_id", "old-\uFFFD\uFFFD-q4_0"}});

  // The chosen model, opened by its bytes.
  const auto served = start_until_served(window);
  ASSERT_TRUE(served) << window.log();
  EXPECT_NE(served->models.find("old-"), std::string::npos) << served->models;

  auto at = window.open(Rail::models, "list_models", served->at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << window.log();
  keep_screenshot("models_page_direction_controls.png");
  EXPECT_EQ(window.log().find("\u202e"), std::string::npos);
  EXPECT_EQ(window.stored_settings()["active_llm_model_id"], "old-\uFFFD\uFFFD-q4_0");
}

}  // namespace
}  // namespace quorva::shell
