// The Discover page in the real window under Xvfb: the test build of the program with the model hub and its
// avatar CDN pointed at the fake hub this test runs on loopback. Driven like a user with xdotool: Discover
// opened, a search typed, a repository opened; its files, README and owner picture are asked for and shown.
// A gated repository's page says why its files cannot be listed or installed from here.
// Screenshots are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/fake_hub.hpp"
#include "support/time_scale.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using testing::FakeHub;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::xdotool;

constexpr Point kSearchTab{517, 169};
constexpr Point kFirstResult{395, 333};
constexpr Point kInstallTiny{1134, 469};  // the last file's Install
// A repository of three files: the first and second file's Install, and the third's once a failure's sentence
// stands in its own row under the first.
constexpr Point kInstallFirst{1080, 319};
constexpr Point kInstallSecond{1080, 369};
constexpr Point kInstallThirdBelowSentence{1080, 450};

TEST(DiscoverPage, SearchOpenARepositoryAndSeeItsFilesReadmeAndOwner) {
  FakeHub hub;
  Window window({.llama_standin = false});
  const std::string cdn = hub.origin(FakeHub::Host::cdn);
  hub.set_quicksearch("bartowski", {{"orgs", {{{"name", "bartowski"}, {"avatarUrl", cdn + "/avatars/bartowski.svg"}}}}});
  hub.add_picture(FakeHub::Host::cdn, "/avatars/bartowski.svg",
                  R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#e8a33d"/><circle cx="20" cy="20" r="12" fill="#2b5fd9"/></svg>)",
                  "image/svg+xml");
  // The model card's metadata block leads, as on the hub; the page leaves it out.
  hub.set_readme(FakeHub::kRepo, 200,
                 "---\nlicense: apache-2.0\nbase_model: Qwen/Qwen2.5-7B-Instruct\n---\n"
                 "# Qwen2.5 7B Instruct, GGUF\n\nQuantised with **llama.cpp**. See [the model card](https://example.org/card).\n\n"
                 "<img src=x onerror=alert(1)>\n\n| Quant | Use |\n|---|---|\n| Q4_K_M | everyday |\n");
  hub.add_repo(FakeHub::kRepo, {{"tiny.gguf", std::string(77, 'g')}});

  ASSERT_TRUE(window.start({"--hub-origin", hub.origin(FakeHub::Host::hub), "--hub-cdn", cdn}));
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();

  at = window.open(Rail::discover, "get_settings", *at);
  ASSERT_TRUE(at) << "the Discover page did not load; stderr:\n" << window.log();
  keep_screenshot("discover_page_recommended.png");

  click(kSearchTab);  // the search field takes the focus
  window_driver::type("qwen");
  // On a busy machine the page may search for the first letters before the last ones arrive: the search the
  // test waits for is the one for the whole text.
  const bool searched = testing::eventually(
      [&] {
        for (const auto& r : hub.requests_to(FakeHub::Host::hub))
          if (r.path == "/api/models" && r.params.contains("search") && r.params.find("search")->second == "qwen" &&
              r.params.contains("limit") && r.params.find("limit")->second == "30")
            return true;
        return false;
      },
      program_harness::kPatience, 50ms);
  ASSERT_TRUE(searched) << window.log();
  at = window.call("hf_search_sorted", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("discover_page_search.png");

  click(kFirstResult);
  const auto opened = *at;
  EXPECT_TRUE(window.call("hf_files", "ok", opened));
  EXPECT_TRUE(window.call("hf_readme", "ok", opened));
  EXPECT_TRUE(window.call("hf_org_avatar", "ok", opened));
  keep_screenshot("discover_page_repository.png");
  EXPECT_EQ(hub.requests_to(FakeHub::Host::foreign).size(), 0u);

  // Install queues the file: the hub's resolve answer leads to its CDN, and the file lands in the models folder.
  click(kInstallTiny);
  EXPECT_TRUE(window.call("install_model", "ok", opened)) << window.log();
  const bool landed = testing::eventually(
      [&] {
        for (const auto& entry :
             fs::recursive_directory_iterator(window.home().home(), fs::directory_options::skip_permission_denied))
          if (entry.path().filename() == "tiny.gguf") return true;
        return false;
      },
      program_harness::kPatience, 100ms);
  EXPECT_TRUE(landed) << window.log();
  bool resolved = false;
  for (const auto& r : hub.requests_to(FakeHub::Host::hub))
    resolved = resolved || r.path == std::string("/") + FakeHub::kRepo + "/resolve/main/tiny.gguf";
  EXPECT_TRUE(resolved);
  keep_screenshot("discover_page_installed.png");
}

// A failed install's sentence takes a row of its own under its file: the installed file below keeps its row
// with its Installed badge and fit, the next file's Install moves down by that row and still works there, and
// the failed file's Install stays where it was. Screenshots before and after the failure are kept.
TEST(DiscoverPage, AFailuresSentenceTakesItsOwnRowAndCoversNoOtherFile) {
  FakeHub hub;
  Window window;
  const std::string bytes = program_harness::fixture_gguf("Row Test");
  hub.add_repo(FakeHub::kRepo, {{"a-fails.gguf", bytes}, {"b-installed.gguf", bytes}, {"c-next.gguf", bytes}});
  nlohmann::json tree = nlohmann::json::array();
  for (const char* file : {"a-fails.gguf", "b-installed.gguf", "c-next.gguf"})
    tree.push_back({{"type", "file"}, {"oid", file}, {"size", bytes.size()}, {"path", file}});
  hub.set_tree(FakeHub::kRepo, tree.dump());
  // The CDN serves the first file with one byte changed: the digest the hub lists is the right file's.
  std::string damaged = bytes;
  damaged[bytes.size() / 2] = static_cast<char>(~damaged[bytes.size() / 2]);
  hub.cdn().add_asset(std::string("/repos/") + FakeHub::kRepo + "/a-fails.gguf", {.body = damaged});

  ASSERT_TRUE(window.start({"--hub-origin", hub.origin(FakeHub::Host::hub), "--hub-cdn", hub.origin(FakeHub::Host::cdn)}));
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::discover, "get_settings", *at);
  ASSERT_TRUE(at) << window.log();
  click(kSearchTab);
  window_driver::type("qwen");
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& r : hub.requests_to(FakeHub::Host::hub))
          if (r.path == "/api/models" && r.params.contains("search") && r.params.find("search")->second == "qwen")
            return true;
        return false;
      },
      program_harness::kPatience, 50ms))
      << window.log();
  at = window.call("hf_search_sorted", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  click(kFirstResult);
  at = window.call("hf_files", "ok", *at);
  ASSERT_TRUE(at) << window.log();

  keep_screenshot("discover_failed_row_files.png");

  // The second file installed: its row shows Installed.
  click(kInstallSecond);
  at = window.call("install_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  at = window.logged("download queue: item finished", *at);
  ASSERT_TRUE(at) << window.log();
  at = window.call("list_models", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("discover_failed_row_before.png");

  // The first file fails its check.
  click(kInstallFirst);
  at = window.call("install_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  at = window.logged("download queue: item failed class=checksum", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("discover_failed_row.png");

  // The third file's Install, one sentence row lower than before, installs the third file.
  const std::string third = std::string("/") + FakeHub::kRepo + "/resolve/main/c-next.gguf";
  const auto fetched = [&] {
    for (const auto& r : hub.requests_to(FakeHub::Host::hub))
      if (r.path == third) return true;
    return false;
  };
  ASSERT_FALSE(fetched());
  click(kInstallThirdBelowSentence);
  at = window.call("install_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_TRUE(testing::eventually(fetched, program_harness::kPatience, 50ms))
      << window.log();

  // The failed file's Install is where it was: asked again, it fails again.
  click(kInstallFirst);
  at = window.call("install_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("download queue: item failed class=checksum", *at)) << window.log();
  keep_screenshot("discover_failed_row_again.png");
}

// The hub answers a gated repository's file list and README 401 "GatedRepo": the page says its files need
// approval on the hub, which the program cannot ask for, instead of "Couldn't reach the model hub" and Retry.
TEST(DiscoverPage, AGatedRepositorySaysItsFilesNeedApprovalOnTheHub) {
  FakeHub hub;
  Window window({.llama_standin = false});
  const std::string repo = "google/gemma-3-4b-it-gated-GGUF";
  hub.set_models(nlohmann::json::array({{{"_id", "68a1"},
                                         {"id", repo},
                                         {"downloads", 48210},
                                         {"likes", 912},
                                         {"tags", {"gguf", "gemma3"}},
                                         {"gated", "manual"},
                                         {"lastModified", "2025-03-12T10:00:00.000Z"}}}));
  hub.set_tree(repo, "[]");
  hub.gate(repo);

  ASSERT_TRUE(window.start({"--hub-origin", hub.origin(FakeHub::Host::hub), "--hub-cdn", hub.origin(FakeHub::Host::cdn)}));
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::discover, "get_settings", *at);
  ASSERT_TRUE(at) << "the Discover page did not load; stderr:\n" << window.log();

  click(kSearchTab);
  window_driver::type("gemma");
  const bool searched = testing::eventually(
      [&] {
        for (const auto& r : hub.requests_to(FakeHub::Host::hub))
          if (r.path == "/api/models" && r.params.contains("search") && r.params.find("search")->second == "gemma")
            return true;
        return false;
      },
      program_harness::kPatience, 50ms);
  ASSERT_TRUE(searched) << window.log();
  at = window.call("hf_search_sorted", "ok", *at);
  ASSERT_TRUE(at) << window.log();

  click(kFirstResult);
  const auto opened = *at;
  EXPECT_TRUE(window.call("hf_files", "rejected", opened)) << window.log();
  EXPECT_TRUE(window.call("hf_readme", "rejected", opened)) << window.log();
  keep_screenshot("discover_page_gated_repository.png");
  bool listed = false;
  for (const auto& r : hub.requests_to(FakeHub::Host::hub)) listed = listed || r.path == "/api/models/" + repo + "/tree/main";
  EXPECT_TRUE(listed);
  EXPECT_TRUE(hub.file_requests().empty());
}

}  // namespace
}  // namespace quorva::shell
