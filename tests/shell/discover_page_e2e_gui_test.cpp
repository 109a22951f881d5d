// The Discover page in the real window under Xvfb: the test build of the program with the model hub and its
// avatar CDN pointed at the fake hub this test runs on loopback. Driven like a user with xdotool: Discover
// opened, a search typed, a repository opened; its files, README and owner picture are asked for and shown.
// Screenshots are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "llm/server/spawn/proc_table.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/fake_hub.hpp"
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
using testing::FakeHub;
using testing::read_file;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::xdotool;

constexpr Point kDiscoverLink{80, 154};
constexpr Point kSearchTab{517, 169};
constexpr Point kFirstResult{395, 333};
constexpr Point kInstallTiny{1134, 469};  // the last file's Install

class DiscoverPage : public ::testing::Test {
 protected:
  std::optional<std::size_t> call(const std::string& name, const std::string& outcome, std::size_t from,
                                  std::chrono::seconds limit = 30s) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=" + outcome + "\\n"), from, *program_,
                    limit);
  }

  FakeHub hub_;
  IsolatedHome home_;
  testing::TempDir output_;
  fs::path err_ = output_.path() / "stderr.txt";
  std::unique_ptr<Program> program_;
};

TEST_F(DiscoverPage, SearchOpenARepositoryAndSeeItsFilesReadmeAndOwner) {
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  testing::ScopedEnv colour("NO_COLOR", "1");
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  home_.write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
  const std::string cdn = hub_.origin(FakeHub::Host::cdn);
  hub_.set_quicksearch("bartowski", {{"orgs", {{{"name", "bartowski"}, {"avatarUrl", cdn + "/avatars/bartowski.svg"}}}}});
  hub_.add_picture(FakeHub::Host::cdn, "/avatars/bartowski.svg",
                   R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#e8a33d"/><circle cx="20" cy="20" r="12" fill="#2b5fd9"/></svg>)",
                   "image/svg+xml");
  // The model card's metadata block leads, as on the hub; the page leaves it out.
  hub_.set_readme(FakeHub::kRepo, 200,
                  "---\nlicense: apache-2.0\nbase_model: Qwen/Qwen2.5-7B-Instruct\n---\n"
                  "# Qwen2.5 7B Instruct, GGUF\n\nQuantised with **llama.cpp**. See [the model card](https://example.org/card).\n\n"
                  "<img src=x onerror=alert(1)>\n\n| Quant | Use |\n|---|---|\n| Q4_K_M | everyday |\n");
  hub_.add_repo(FakeHub::kRepo, {{"tiny.gguf", std::string(77, 'g')}});
  const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
  ASSERT_TRUE(port);

  program_ = std::make_unique<Program>(
      testing::standin_dir() / "quorva-desktop-test", output_.path() / "stdout.txt", err_, false,
      std::vector<std::string>{"--engine-port", std::to_string(*port), "--hub-origin",
                               hub_.origin(FakeHub::Host::hub), "--hub-cdn", cdn});
  ASSERT_TRUE(program_->started());
  auto at = call("get_locale", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);

  click(kDiscoverLink);
  at = call("get_settings", "ok", *at);
  ASSERT_TRUE(at) << "the Discover page did not load; stderr:\n" << read_file(err_);
  std::this_thread::sleep_for(800ms);
  keep_screenshot("discover_page_recommended.png");

  click(kSearchTab);  // the search field takes the focus
  xdotool("type --delay 60 qwen");
  at = call("hf_search_sorted", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  bool searched = false;
  for (const auto& r : hub_.requests_to(FakeHub::Host::hub))
    searched = searched || (r.path == "/api/models" && r.params.find("search") != r.params.end() &&
                            r.params.find("search")->second == "qwen" && r.params.find("limit")->second == "30");
  EXPECT_TRUE(searched);
  std::this_thread::sleep_for(500ms);
  keep_screenshot("discover_page_search.png");

  click(kFirstResult);
  const auto opened = *at;
  EXPECT_TRUE(call("hf_files", "ok", opened));
  EXPECT_TRUE(call("hf_readme", "ok", opened));
  EXPECT_TRUE(call("hf_org_avatar", "ok", opened));
  std::this_thread::sleep_for(1500ms);
  keep_screenshot("discover_page_repository.png");
  EXPECT_EQ(hub_.requests_to(FakeHub::Host::foreign).size(), 0u);

  // Install queues the file: the hub's resolve answer leads to its CDN, and the file lands in the models folder.
  click(kInstallTiny);
  EXPECT_TRUE(call("install_model", "ok", opened)) << read_file(err_);
  bool landed = false;
  for (int i = 0; i < 300 && !landed; ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& entry : fs::recursive_directory_iterator(home_.home(), fs::directory_options::skip_permission_denied))
      landed = landed || entry.path().filename() == "tiny.gguf";
  }
  EXPECT_TRUE(landed) << read_file(err_);
  bool resolved = false;
  for (const auto& r : hub_.requests_to(FakeHub::Host::hub))
    resolved = resolved || r.path == std::string("/") + FakeHub::kRepo + "/resolve/main/tiny.gguf";
  EXPECT_TRUE(resolved);
  std::this_thread::sleep_for(800ms);
  keep_screenshot("discover_page_installed.png");

  const auto status = program_->stop(SIGTERM, 10s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
