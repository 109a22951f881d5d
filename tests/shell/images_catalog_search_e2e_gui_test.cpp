// The Images page's catalog search in the real window under Xvfb, when the catalog's search index fails on its
// side (500): the page says the catalog had a problem, not that its answer could not be read. The test build of
// the program has the catalog's REST base and search index at a loopback stand-in. Screenshots are kept in
// <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window, the installs view scrolled to its end once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/fake_civitai.hpp"

namespace quorva::shell {
namespace {

using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using testing::FakeCivitai;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;
using window_driver::xdotool;

// The empty state's Get models button; with the installs view scrolled to its end, the catalog's search field.
constexpr Point kGetModels{322, 302};
constexpr Point kCatalogQuery{500, 405};

// Wheel turns over the page's content until it can scroll no further.
void scroll_to_end() { xdotool("mousemove 700 450 click --repeat 40 --delay 15 5"); }

TEST(ImagesCatalogSearch, ASearchIndexFailingOnItsSideIsSaidSo) {
  FakeCivitai catalog;
  catalog.trouble("/multi-search", FakeCivitai::Trouble::server_error);
  Window window({.llama_standin = false});
  window.home().write_settings(
      {{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}, {"civitai_search_key", FakeCivitai::kSearchKey}});
  ASSERT_TRUE(window.start({"--civitai-rest", catalog.origin() + "/api/v1", "--civitai-search",
                            catalog.origin() + "/multi-search", "--civitai-images", catalog.origin()}));

  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::images, "list_image_models", *at);
  ASSERT_TRUE(at) << "the Images page did not list its models; stderr:\n" << window.log();

  // The empty state draws once all its listings answered: clicked again until the installs view asks for its list.
  const auto opened = *at;
  std::optional<std::size_t> listed;
  for (int attempt = 0; attempt < 10 && !listed; ++attempt) {
    click(kGetModels);
    listed = window.call("list_curated_image_models", "ok", opened, 3s);
  }
  ASSERT_TRUE(listed) << "Get models did not open the installs; stderr:\n" << window.log();
  ASSERT_TRUE(window.call("get_settings", "ok", opened)) << window.log();
  scroll_to_end();

  click(kCatalogQuery);
  window_driver::type("wai");
  xdotool("key Return");
  at = window.call("civitai_search", "rejected", *listed);
  ASSERT_TRUE(at) << "the search did not fail; stderr:\n" << window.log();
  keep_screenshot("images_catalog_search_server_error.png");

  bool asked = false;
  for (const auto& r : catalog.requests()) asked = asked || (r.method == "POST" && r.path == "/multi-search");
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace quorva::shell
