// The Images page in the real window under Xvfb: the test build of the program with its engine on a free port
// and the stand-in llama-server in its home, and no image model installed. The page lists the image side and
// shows its empty state; its Get models button opens the installs, which ask for the curated list. Screenshots
// are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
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

// The empty state's Get models button, below its heading and sentence.
constexpr Point kGetModels{322, 302};
// An outcome of "ok", or "rejected" where this build answers that it has no such listing yet.
constexpr const char* kAnswered = "ok|rejected";

TEST(ImagesPage, ShowsItsEmptyStateAndGetModelsOpensTheInstalls) {
  Window window;
  window.add_model("helper.gguf", fixture_gguf("Helper 3B"));
  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::images, "list_image_models", *at, kAnswered);
  ASSERT_TRUE(at) << "the Images page did not list its models; stderr:\n" << window.log();
  ASSERT_TRUE(window.call("get_flux_companion_status", kAnswered)) << window.log();
  keep_screenshot("images_page_empty.png");

  click(kGetModels);
  ASSERT_TRUE(window.call("list_curated_image_models", kAnswered, *at))
      << "Get models did not open the installs; stderr:\n" << window.log();
  keep_screenshot("images_page_get_models.png");
}

}  // namespace
}  // namespace quorva::shell
