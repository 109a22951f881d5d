// One failure, the same words on every page, in the real window under Xvfb: a hub file from Discover whose
// bytes do not match the digest the hub lists, and a catalog file from the Images page whose bytes do not
// match the CRC-32 the catalog publishes (it publishes no SHA-256). Each fails its check, nothing is
// installed, and the page that started it and the Downloads page say why in one sentence; the row on the
// Downloads page shows no progress it no longer has. Driven like a user with xdotool; the screenshots kept in
// <build>/tests/artifacts/ are the check of the words.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "crypto/crc32.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"
#include "support/release_host.hpp"
#include "support/time_scale.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using program_harness::Rail;
using program_harness::Window;
using testing::FakeCivitai;
using testing::FakeHub;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;
using window_driver::xdotool;

// Discover: the search tab, the first result, the last file's Install.
constexpr Point kSearchTab{517, 169};
constexpr Point kFirstResult{395, 333};
constexpr Point kInstallTiny{1134, 469};
// Images: the empty state's Get models; with the view scrolled to its end, the catalog's search field and
// the first hit's Details; the details' one file's Install.
constexpr Point kGetModels{322, 302};
constexpr Point kCatalogQuery{500, 405};
constexpr Point kFirstHitDetails{423, 516};
constexpr Point kInstallFile{1005, 635};

void scroll_to_end() { xdotool("mousemove 700 450 click --repeat 40 --delay 15 5"); }

std::string inverted_at(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(~bytes[at]);
  return bytes;
}

TEST(FailureWords, AHubChecksumFailureReadsTheSameOnDiscoverAndDownloads) {
  FakeHub hub;
  Window window({.llama_standin = false});
  const std::string bytes(96 * 1024, 'g');
  hub.add_repo(FakeHub::kRepo, {{"tiny.gguf", bytes}});
  // The CDN serves the file with one byte changed: the digest the hub lists (and names on its redirect) is
  // the right file's.
  hub.cdn().add_asset(std::string("/repos/") + FakeHub::kRepo + "/tiny.gguf", {.body = inverted_at(bytes, 5000)});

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
  keep_screenshot("failure_words_discover_before.png");

  click(kInstallTiny);
  at = window.call("install_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("download queue: item failed class=checksum", *at)) << window.log();
  // Discover: the sentence under its Install, which stays where it was.
  keep_screenshot("failure_words_discover_failed.png");
  for (const auto& e : fs::recursive_directory_iterator(window.home().home(), fs::directory_options::skip_permission_denied))
    EXPECT_NE(e.path().filename(), "tiny.gguf") << e.path();

  at = window.open(Rail::downloads, "list_install_queue", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("failure_words_downloads_hub.png");
}

TEST(FailureWords, ACatalogCrc32FailureReadsTheSameOnImagesAndDownloads) {
  FakeCivitai catalog;
  testing::FakeReleaseHost files;
  Window window({.llama_standin = false});
  const std::string body(64 * 1024, 'w');
  const std::string download_path = "/api/download/models/2514310";
  files.add_asset(download_path, {.body = inverted_at(body, 40'000)});
  crypto::Crc32 crc;
  crc.update(body);
  std::string crc_upper = crc.hex();
  for (auto& c : crc_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  catalog.add_model({{"id", FakeCivitai::kCheckpointModel},
                     {"name", "WAI-illustrious-SDXL"},
                     {"type", "Checkpoint"},
                     {"nsfw", false},
                     {"description", "<p>A checkpoint whose files publish no SHA-256.</p>"},
                     {"creator", {{"username", "WAI0731"}, {"image", nullptr}}},
                     {"tags", {"anime"}},
                     {"modelVersions",
                      {{{"id", FakeCivitai::kCheckpointVersion},
                        {"name", "v16.0"},
                        {"baseModel", "Illustrious"},
                        {"trainedWords", json::array()},
                        {"images", json::array()},
                        {"files",
                         {{{"id", 2402203},
                           {"name", "loopbackDream_v1.safetensors"},
                           {"type", "Model"},
                           {"primary", true},
                           {"sizeKB", static_cast<double>(body.size()) / 1024.0},
                           {"hashes", {{"AutoV1", "4748A7F6"}, {"CRC32", crc_upper}}},
                           {"downloadUrl", files.base_url() + download_path}}}}}}}});
  window.home().write_settings(
      {{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}, {"civitai_search_key", FakeCivitai::kSearchKey}});
  ASSERT_TRUE(window.start({"--civitai-rest", catalog.origin() + "/api/v1", "--civitai-search",
                            catalog.origin() + "/multi-search", "--civitai-download-origin", files.base_url(),
                            "--civitai-images", catalog.origin()}));

  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::images, "list_image_models", *at);
  ASSERT_TRUE(at) << window.log();
  const auto opened = *at;
  std::optional<std::size_t> listed;
  for (int attempt = 0; attempt < 10 && !listed; ++attempt) {
    click(kGetModels);
    listed = window.call("list_curated_image_models", "ok", opened, 3s);
  }
  ASSERT_TRUE(listed) << window.log();
  ASSERT_TRUE(window.call("get_settings", "ok", opened)) << window.log();
  scroll_to_end();
  click(kCatalogQuery);
  window_driver::type("wai");
  xdotool("key Return");
  at = window.call("civitai_search", "ok", *listed);
  ASSERT_TRUE(at) << window.log();
  click(kFirstHitDetails);
  at = window.call("civitai_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  click(kInstallFile);
  at = window.call("install_civitai_model", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("download queue: item failed class=checksum", *at)) << window.log();
  // Images: the sentence under the file's Install button.
  keep_screenshot("failure_words_images_failed.png");
  const fs::path dir = window.app_data() / "image" / "models";
  EXPECT_FALSE(fs::exists(dir / "civitai-2514310-loopbackDream_v1.safetensors"));
  EXPECT_FALSE(fs::exists(dir / "civitai-2514310-loopbackDream_v1.download"));

  at = window.open(Rail::downloads, "list_install_queue", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("failure_words_downloads_catalog.png");
}

}  // namespace
}  // namespace quorva::shell
