// The Discover page in the real window under Xvfb, on a home where an earlier run left a hub download paused
// (its part file, and its entry with the size and digest its install was given): the repository's file reads
// "Paused" with Resume where Install stands, and Resume goes on with that download from its bytes until the
// file is installed. Driven like a user with xdotool; screenshots are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "downloads/download_fixture.hpp"
#include "shell/paused_download.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/fake_hub.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using testing::FakeHub;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;

constexpr Point kSearchTab{517, 169};
constexpr Point kFirstResult{395, 333};
constexpr Point kResume{1122, 469};  // the file's Resume, beside its "Paused"

TEST(DiscoverPage, APausedDownloadReadsPausedWithResumeAndResumeGoesOnWithIt) {
  FakeHub hub;
  Window window({.llama_standin = false});
  window.home().write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
  // The repository's last listed file, served whole by its CDN.
  const std::string body = downloads::testing::pattern(77, 17);
  constexpr std::size_t kKept = 30;
  hub.add_repo(FakeHub::kRepo, {{"tiny.gguf", body}});
  hub.set_readme(FakeHub::kRepo, 200, "# Qwen2.5 7B Instruct, GGUF\n");
  const std::string ref = std::string(FakeHub::kRepo) + ":tiny.gguf";
  paused_download::leave(window.home(), "bartowski-Qwen2.5-7B-Instruct-GGUF-tiny.gguf", ref,
                         window.models_dir() / "tiny.gguf.part", body.substr(0, kKept), body);

  ASSERT_TRUE(window.start({"--hub-origin", hub.origin(FakeHub::Host::hub), "--hub-cdn", hub.origin(FakeHub::Host::cdn)}));
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::discover, "get_settings", *at);
  ASSERT_TRUE(at) << "the Discover page did not load; stderr:\n" << window.log();

  click(kSearchTab);
  window_driver::type("qwen");
  at = window.call("hf_search_sorted", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  click(kFirstResult);
  const auto opened = *at;
  at = window.call("hf_files", "ok", opened);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.call("hf_readme", "ok", opened)) << window.log();
  keep_screenshot("discover_paused_row.png");
  EXPECT_TRUE(hub.file_requests().empty()) << "nothing is fetched before Resume";

  click(kResume);
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  const bool installed = testing::eventually(
      [&] { return fs::exists(window.models_dir() / "tiny.gguf") && !fs::exists(window.models_dir() / "tiny.gguf.part"); },
      program_harness::kPatience, 100ms);
  ASSERT_TRUE(installed) << window.log();
  EXPECT_TRUE(testing::read_file(window.models_dir() / "tiny.gguf") == body);
  EXPECT_EQ(hub.cdn().storage_ranges(), std::vector<std::string>{"bytes=" + std::to_string(kKept) + "-"});
  ASSERT_TRUE(window.call("list_models", "ok", *at)) << window.log();
  keep_screenshot("discover_paused_row_resumed.png");
}

}  // namespace
}  // namespace quorva::shell
