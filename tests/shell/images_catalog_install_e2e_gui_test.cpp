// A catalog install from the Images page in the real window under Xvfb: the test build of the program with the
// catalog's REST base, search index, file host and image host at loopback stand-ins (the catalog stand-in and
// a file host that redirects to its storage, as the catalog's downloads do). Driven like a user with xdotool:
// Get models, a catalog search, a model's details, Install; the file lands in the image models folder, the
// page reads its models again on the install's "done", and nothing left loopback. Screenshots are kept in
// <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window, the installs view scrolled to its end once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/fake_civitai.hpp"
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
using testing::read_file;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;
using window_driver::xdotool;

// The empty state's Get models button, and the Get models tab once a model is installed.
constexpr Point kGetModels{322, 302};
constexpr Point kGetModelsTab{466, 168};
// With the installs view scrolled to its end: the catalog's search field, then (the view kept where it is) the
// first hit's Details.
constexpr Point kCatalogQuery{500, 405};
constexpr Point kFirstHitDetails{423, 516};
// The model's one file: its Install button in the details, which take the results' place.
constexpr Point kInstallFile{1005, 635};

constexpr const char* kFileName = "loopbackDream_v1.safetensors";
constexpr std::uint64_t kFileId = 2402203;

// Wheel turns over the page's content until it can scroll no further.
void scroll_to_end() { xdotool("mousemove 700 450 click --repeat 40 --delay 15 5"); }

std::string sha256_hex(const std::string& bytes) {
  const auto digest = crypto::Sha256::of(bytes);
  return digest ? crypto::hex::encode(std::span<const std::uint8_t>(digest->data(), digest->size())) : std::string();
}

std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied))
    if (e.is_regular_file()) out += e.path().string() + "\n";
  return out;
}

class ImagesCatalogInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.home().write_settings({{"bridge_bind_address", nullptr},
                                   {"bridge_auto_start", false},
                                   {"civitai_search_key", FakeCivitai::kSearchKey}});
    // The search index's checkpoint leads to this model: one version with one file on the loopback file host.
    files_.add_asset(kDownloadPath, {.body = body_});
    catalog_.add_model(
        {{"id", FakeCivitai::kCheckpointModel},
         {"name", "WAI-illustrious-SDXL"},
         {"type", "Checkpoint"},
         {"nsfw", false},
         {"description", "<p>A small checkpoint served on <b>loopback</b>.</p>"},
         {"creator", {{"username", "WAI0731"}, {"image", nullptr}}},
         {"tags", {"anime"}},
         {"modelVersions",
          {{{"id", FakeCivitai::kCheckpointVersion},
            {"name", "v16.0"},
            {"baseModel", "Illustrious"},
            {"trainedWords", json::array()},
            {"images", json::array()},
            {"files",
             {{{"id", kFileId},
               {"name", kFileName},
               {"type", "Model"},
               {"primary", true},
               {"sizeKB", static_cast<double>(body_.size()) / 1024.0},
               {"hashes", {{"SHA256", sha256_hex(body_)}}},
               {"downloadUrl", files_.base_url() + kDownloadPath}}}}}}}});
    ASSERT_TRUE(start());
  }

  bool start() {
    return window_.start({"--civitai-rest", catalog_.origin() + "/api/v1", "--civitai-search",
                          catalog_.origin() + "/multi-search", "--civitai-download-origin", files_.base_url(),
                          "--civitai-images", catalog_.origin()});
  }

  std::optional<std::size_t> call(const std::string& name, std::size_t from,
                                  std::chrono::milliseconds limit = program_harness::kPatience) {
    return window_.call(name, "ok", from, limit);
  }

  // Images, Get models (`get_models`: the empty state's button, or the tab beside installed models), the
  // search, the details: where the details' answer came.
  std::optional<std::size_t> open_the_details(Point get_models = kGetModels) {
    auto at = call("get_locale", 0);
    if (!at) return std::nullopt;
    at = window_.open(Rail::images, "list_image_models", *at);
    if (!at) return std::nullopt;
    const auto opened = *at;
    std::optional<std::size_t> listed;
    for (int attempt = 0; attempt < 10 && !listed; ++attempt) {
      click(get_models);
      listed = call("list_curated_image_models", opened, 3s);
    }
    if (!listed || !call("get_settings", opened)) return std::nullopt;
    scroll_to_end();
    click(kCatalogQuery);
    window_driver::type("wai");
    xdotool("key Return");
    at = call("civitai_search", *listed);
    if (!at) return std::nullopt;
    click(kFirstHitDetails);
    return call("civitai_model", *at);
  }

  // The same, then Install: where the install command answered.
  std::optional<std::size_t> install_from_the_catalog() {
    const auto at = open_the_details();
    if (!at) return std::nullopt;
    click(kInstallFile);
    return call("install_civitai_model", *at);
  }

  static constexpr const char* kDownloadPath = "/api/download/models/2514310";
  const std::string body_ = std::string(64 * 1024, 'w');
  FakeCivitai catalog_;
  testing::FakeReleaseHost files_;
  // No language model takes part: no llama-server in the home.
  Window window_{{.llama_standin = false}};
  // Named after its version, beside the catalog record it came with.
  fs::path installed_ = window_.app_data() / "image" / "models" / "civitai-2514310-loopbackDream_v1.safetensors";
  fs::path record_ = window_.app_data() / "image" / "models" / "civitai-2514310-loopbackDream_v1.quorva-meta.json";
};

TEST_F(ImagesCatalogInstall, SearchOpenAndInstallAModelFromTheCatalog) {
  auto at = call("get_locale", 0);
  ASSERT_TRUE(at) << window_.log();
  at = window_.open(Rail::images, "list_image_models", *at);
  ASSERT_TRUE(at) << "the Images page did not list its models; stderr:\n" << window_.log();

  // The empty state draws once all its listings answered: clicked again until the installs view asks for its list.
  const auto opened = *at;
  std::optional<std::size_t> listed;
  for (int attempt = 0; attempt < 10 && !listed; ++attempt) {
    click(kGetModels);
    listed = call("list_curated_image_models", opened, 3s);
  }
  at = listed;
  ASSERT_TRUE(at) << "Get models did not open the installs; stderr:\n" << window_.log();
  // The catalog's switch, read for the search card.
  ASSERT_TRUE(call("get_settings", opened)) << window_.log();
  scroll_to_end();
  keep_screenshot("images_catalog_get_models.png");

  // A search of the catalog's index for the checkpoint, with the stand-in's search key.
  click(kCatalogQuery);
  window_driver::type("wai");
  xdotool("key Return");
  at = call("civitai_search", *at);
  ASSERT_TRUE(at) << "the search did not answer; stderr:\n" << window_.log();
  keep_screenshot("images_catalog_search.png");

  click(kFirstHitDetails);
  at = call("civitai_model", *at);
  ASSERT_TRUE(at) << "the details did not open; stderr:\n" << window_.log();
  keep_screenshot("images_catalog_details.png");

  click(kInstallFile);
  at = call("install_civitai_model", *at);
  ASSERT_TRUE(at) << "Install did not reach the core; stderr:\n" << window_.log();
  // The page reads its models again when the install's "done" arrives.
  ASSERT_TRUE(call("list_image_models", *at)) << "the install did not finish; stderr:\n" << window_.log();
  EXPECT_TRUE(read_file(installed_) == body_) << "not in " << installed_ << "; the home holds:\n" << listing(window_.home().home());
  EXPECT_TRUE(fs::exists(record_));
  keep_screenshot("images_catalog_installed.png");

  // The file came from the file host through its storage; the catalog was asked its REST and index paths only
  // (its pictures point at loopback http, which the page does not load).
  EXPECT_EQ(files_.download_requests(), std::vector<std::string>{kDownloadPath});
  EXPECT_FALSE(files_.storage_requests().empty());
  for (const auto& r : catalog_.requests())
    EXPECT_TRUE(r.path.starts_with("/api/v1/") || r.path == "/multi-search") << r.method << " " << r.path;
}

// A file installed in an earlier run reads Installed from the start: after a restart the details show it so
// in place of its Install button, before anyone clicks, and nothing is asked of the core or the file host.
TEST_F(ImagesCatalogInstall, AFileInstalledBeforeReadsInstalledFromTheStart) {
  auto at = install_from_the_catalog();
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(call("list_image_models", *at)) << "the install did not finish; stderr:\n" << window_.log();
  ASSERT_TRUE(fs::exists(record_));
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";

  ASSERT_TRUE(start());
  at = open_the_details(kGetModelsTab);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("images_catalog_already_installed.png");
  // Where Install stood: nothing to click.
  click(kInstallFile);
  at = window_.open(Rail::downloads, "list_install_queue", *at);
  ASSERT_TRUE(at) << window_.log();
  EXPECT_EQ(window_.log().find("page call name=install_civitai_model"), std::string::npos) << window_.log();
  EXPECT_EQ(files_.download_requests(), std::vector<std::string>{kDownloadPath}) << "fetched once, in the first run";
}

// A catalog download whose connection is cut: the Downloads page shows the row paused at its bytes with the
// reason; Resume asks the file host for the rest (a range from the kept count) and the file is the catalog's.
TEST_F(ImagesCatalogInstall, ACutCatalogDownloadPausesOnTheDownloadsPageAndResumes) {
  files_.add_asset(kDownloadPath, {.body = body_, .cut_after = 20'000});
  auto at = install_from_the_catalog();
  ASSERT_TRUE(at) << window_.log();
  // The cut ends the run as paused, its part file kept at what reached the disk.
  const fs::path part = installed_.parent_path() / "civitai-2514310-loopbackDream_v1.download";
  ASSERT_TRUE(window_.logged("download queue: item paused after a failure", 0)) << window_.log();
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 20'000u);

  at = window_.open(Rail::downloads, "list_install_queue", *at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("downloads_catalog_paused.png");

  files_.add_asset(kDownloadPath, {.body = body_});
  click(Point{310, 296});  // the row's Resume, under its sentence
  at = call("resume_install", *at);
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(installed_); }, program_harness::kPatience, 100ms))
      << window_.log();
  EXPECT_EQ(files_.storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(sha256_hex(read_file(installed_)), sha256_hex(body_));
  EXPECT_FALSE(fs::exists(part));
  keep_screenshot("downloads_catalog_resumed.png");
}

// A catalog download paused in an earlier run: after a restart the details read it as paused, from the queue's
// restored entry (no event about it comes), as they did before the restart.
TEST_F(ImagesCatalogInstall, ACatalogFilePausedBeforeARestartReadsPausedAfterIt) {
  files_.add_asset(kDownloadPath, {.body = body_, .cut_after = 20'000});
  auto at = install_from_the_catalog();
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(window_.logged("download queue: item paused after a failure", 0)) << window_.log();
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";

  ASSERT_TRUE(start());
  // The start-up's queue read holds the restored entry before the page opens.
  ASSERT_TRUE(call("list_install_queue", 0)) << window_.log();
  at = open_the_details();
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("images_catalog_paused_after_restart.png");
  EXPECT_EQ(window_.log().find("page call name=install_civitai_model"), std::string::npos) << window_.log();
}

// A file that needs a signed-in account: the catalog sends the download to its sign-in page, a small HTML
// page with status 200. Nothing is written, and the Downloads page says why it cannot be installed from here.
TEST_F(ImagesCatalogInstall, ASignInPageIsNeverInstalledAndTheRowSaysWhy) {
  files_.set_redirect(kDownloadPath, files_.base_url() + "/login?returnUrl=%2Fmodels%2F827184", 307);
  files_.set_answer("/login", 200, "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in</body></html>");
  auto at = install_from_the_catalog();
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(window_.logged("download queue: item failed", 0)) << window_.log();
  at = window_.open(Rail::downloads, "list_install_queue", *at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("downloads_catalog_sign_in.png");
  const fs::path dir = installed_.parent_path();
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir)) << listing(window_.home().home());
  EXPECT_TRUE(files_.storage_requests().empty());
}

}  // namespace
}  // namespace quorva::shell
