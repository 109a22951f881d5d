// The Downloads page in the real window under Xvfb, started on a home whose list of paused downloads is
// damaged: one entry reads, two do not. The one that reads comes back as a paused row; the page says which
// downloads could not be restored (by model and file: "org/Model-GGUF · lost.Q8_0.gguf"), where the damaged
// list was kept and the part file the lost entry names,
// with its size, and removes it when asked; the list itself is kept beside the new one. Files no entry names
// (the user's own "my-notes.gguf.part" in the models folder, a catalog part file) and a link at the other lost
// entry's place are not offered and stay as they are. With "Model hub" off in the settings, the restored row
// says so from the start and its Resume asks the hub for nothing. Driven like a user with xdotool;
// screenshots are kept in <build>/tests/artifacts/.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "downloads/download_fixture.hpp"
#include "shell/paused_download.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/release_host.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using program_harness::Rail;
using program_harness::Window;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;

// In the 1280x800 window, with the notice's one part file above the restored row: that row's Resume, and the
// part file's Remove at the end of its line, where the notice's first sentence takes two lines.
constexpr Point kResume{310, 526};
constexpr Point kRemoveLostPart{1049, 293};

// The first sentence names the kept list by its path in the test's temporary home, whose random name is
// wider or narrower in the page's font: it takes two lines or three. With two, the third line holds the
// sentence before the part files, which reaches far right; with three, only the path's last few characters.
int notice_line_offset() {
  window_driver::wait_until_still();
  return window_driver::light_pixels_in(420, 250, 720, 265) ? 0 : 21;
}
Point below(Point p, int dy) { return {p.x, p.y + dy}; }

std::vector<fs::path> kept_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with("downloads-state.json.unreadable-")) out.push_back(e.path());
  return out;
}

TEST(DownloadsPage, ADamagedListRestoresWhatReadsSaysWhatWasLostAndTheHubSwitchHoldsResume) {
  testing::FakeReleaseHost hub;
  Window window;
  window.home().write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false},
                                {"hf_api_enabled", false}});
  const std::string body = downloads::testing::pattern(4 << 20, 12);
  hub.add_asset("/org/Model-GGUF/resolve/main/good.Q4_K_M.gguf", {.body = body});
  const fs::path good_part = window.models_dir() / "good.Q4_K_M.gguf.part";
  const fs::path lost_part = window.models_dir() / "lost.Q8_0.gguf.part";
  paused_download::leave(window.home(), "org-Model-GGUF-good.Q4_K_M.gguf", "org/Model-GGUF:good.Q4_K_M.gguf",
                         good_part, body.substr(0, 1 << 20));
  testing::write_file(lost_part, std::string(3 << 20, 'x'));
  // Files no entry names: the user's own, and a catalog download's part file.
  const fs::path notes = window.models_dir() / "my-notes.gguf.part";
  testing::write_file(notes, "twelve bytes");
  const fs::path catalog_part = window.app_data() / "image" / "models" / "civitai-10-Dream.download";
  fs::create_directories(catalog_part.parent_path());
  testing::write_file(catalog_part, std::string(820000, 'c'));
  // A link where the other lost entry's part file would be, to a file of the user's.
  const fs::path elsewhere = window.home().home() / "elsewhere.bin";
  testing::write_file(elsewhere, std::string(5000, 'e'));
  const fs::path linked_part = window.models_dir() / "linked.Q8_0.gguf.part";
  fs::create_symlink(elsewhere, linked_part);
  // Two entries' counts were damaged.
  const fs::path list = paused_download::state_file(window.home());
  auto state = json::parse(testing::read_file(list));
  for (const std::string name : {"lost", "linked"})
    state["paused"].push_back({{"id", "org-Model-GGUF-" + name + ".Q8_0.gguf"},
                               {"model_ref", "org/Model-GGUF:" + name + ".Q8_0.gguf"},
                               {"bytes_downloaded", "3 MB"},
                               {"kind", "gguf"}});
  const std::string damaged = state.dump();
  testing::write_file(list, damaged);

  ASSERT_TRUE(window.start({"--hub-origin", hub.base_url()}));
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::downloads, "list_install_queue", 0);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.call("get_downloads_notice", "ok", 0)) << window.log();
  keep_screenshot("downloads_restore_notice.png");

  // The damaged list is kept as it was; the new one holds the restored entry.
  const auto copies = kept_copies(list.parent_path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), damaged);
  ASSERT_TRUE(testing::eventually([&] { return paused_download::read_one(window.home()).has_value(); },
                                  program_harness::kPatience, 50ms));
  EXPECT_EQ(paused_download::read_one(window.home())->bytes, 1u << 20);
  EXPECT_TRUE(fs::exists(lost_part));

  // The notice's card sits above the list; the restored row is the list's first, and says from the start
  // that the hub is off (downloads_restore_notice.png). Its Resume fetches nothing.
  const auto before = hub.download_requests().size();
  const int offset = notice_line_offset();
  click(below(kResume, offset));
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.call("list_install_queue", "ok", *at)) << window.log();
  keep_screenshot("downloads_resume_hub_off.png");
  EXPECT_EQ(hub.download_requests().size(), before);
  EXPECT_TRUE(hub.storage_ranges().empty());

  // The lost entry's part file's Remove takes that file alone away, and the notice no longer lists it.
  click(below(kRemoveLostPart, offset));
  at = window.call("remove_download_part", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_FALSE(fs::exists(lost_part));
  EXPECT_TRUE(fs::exists(good_part));
  EXPECT_EQ(testing::read_file(notes), "twelve bytes");
  EXPECT_TRUE(fs::exists(catalog_part));
  EXPECT_TRUE(fs::is_symlink(linked_part));
  EXPECT_EQ(fs::file_size(elsewhere), 5000u);
  keep_screenshot("downloads_restore_notice_part_removed.png");
}

// A catalog download whose count in the list reads "lots", beside its 1.5 MB part file: the notice names it
// by model and file and names its part file with its size, where the catalog's job puts it; its Remove takes
// that file alone (downloads_lost_catalog_part.png, then downloads_lost_catalog_part_removed.png).
TEST(DownloadsPage, ALostCatalogDownloadsPartFileIsNamedWithItsSizeAndRemoved) {
  constexpr const char* kCatalogOrigin = "http://127.0.0.1:9";
  Window window;
  window.home().write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
  const std::string id = "civitai-500202-dreamforgeXL_v20_fp32";
  const fs::path folder = window.app_data() / "image" / "models";
  const fs::path part = folder / (id + ".download");
  fs::create_directories(folder);
  testing::write_file(part, std::string(1'500'000, 'c'));
  // Another catalog file's part file beside it, which no entry names.
  const fs::path other = folder / "civitai-77-Other.download";
  testing::write_file(other, std::string(820'000, 'o'));
  const fs::path list = paused_download::state_file(window.home());
  fs::create_directories(list.parent_path());
  testing::write_file(
      list, json{{"version", 1},
                 {"paused",
                  {{{"id", id},
                    {"model_ref", "civitai:model:500202:400100"},
                    {"bytes_downloaded", "lots"},
                    {"kind", "civitai"},
                    {"total_bytes", 6'938'040},
                    {"version_id", 500202},
                    {"file_id", 400100},
                    {"file_name", "dreamforgeXL_v20_fp32.safetensors"},
                    {"url", std::string(kCatalogOrigin) + "/api/download/models/500202"},
                    {"target", (folder / (id + ".safetensors")).string()},
                    {"lora", false},
                    {"name", "DreamForge XL \u00b7 dreamforgeXL_v20_fp32.safetensors"}}}}}
                .dump());

  // Nothing is fetched: the catalog's download origin is one the test program allows, where nothing listens.
  ASSERT_TRUE(window.start({"--civitai-download-origin", kCatalogOrigin}));
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::downloads, "list_install_queue", 0);
  ASSERT_TRUE(at) << window.log();
  at = window.call("get_downloads_notice", "ok", 0);
  ASSERT_TRUE(at) << window.log();
  window_driver::wait_until_still();
  keep_screenshot("downloads_lost_catalog_part.png");
  EXPECT_TRUE(fs::exists(part));

  // The first sentence takes two lines or, with a wider temporary home's name, three: with two, the third
  // line is the sentence before the part files, which reaches far right; with three, only the path's end.
  const int offset = window_driver::light_pixels_in(520, 251, 700, 264) ? 0 : 21;
  click({386, 310 + offset});
  at = window.call("remove_download_part", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(fs::file_size(other), 820'000u);
  window_driver::wait_until_still();
  keep_screenshot("downloads_lost_catalog_part_removed.png");
}

}  // namespace
}  // namespace quorva::shell
