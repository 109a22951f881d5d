// A download that fails on this computer is told as this computer's fault at every door: something other than
// a file at the part file's path (a FIFO, a folder) or a disk with no room answers a phone's install with "io",
// whether it fetches a catalog file, an image model from the hub or a language model, and the window's row of
// that install says what stands where (its sentence names the path) or that the disk is full. Only a failure
// of the network or of the file is the network's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/part_file.hpp"
#include "image/asset_path.hpp"
#include "image/downloads_glue.hpp"
#include "llm/server/hf_ref.hpp"
#include "network/bridge/handlers/handler_fixture.hpp"
#include "operations/models/download.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"
#include "support/full_disk.hpp"
#include "support/release_host.hpp"

namespace quorva::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kModel = 700401;
constexpr std::uint64_t kVersion = 710500;

struct Places {
  FakeHub hub;
  FakeCivitai catalog;
  FakeReleaseHost files;

  state::BootOptions boot() const {
    state::BootOptions b;
    b.hub = hub.endpoints();                                                                       // language models
    b.engine = llm::engine::EngineOptions::with(llm::server::EngineEndpoints{}, hub.endpoints());  // image files
    b.civitai = catalog.endpoints();
    b.image.catalog_download_origins = {files.base_url()};
    return b;
  }
};

enum class Source { catalog, hub_image, language_model };
enum class Plant { fifo, folder, full_disk };

std::string_view name_of(Source s) {
  switch (s) {
    case Source::catalog: return "catalog file";
    case Source::hub_image: return "hub image model";
    case Source::language_model: return "language model";
  }
  return "";
}
std::string_view name_of(Plant p) {
  switch (p) {
    case Plant::fifo: return "a FIFO";
    case Plant::folder: return "a folder";
    case Plant::full_disk: return "a full disk";
  }
  return "";
}

class LocalFailures : protected Places, public HandlerFixture {
 protected:
  LocalFailures() : HandlerFixture(Places::boot()) {}

  config::DownloadPaths paths() { return state_->settings->read_blocking()->download_paths; }

  // One install of `source` under the name `stem`: the phone's request, the id its window events carry and the
  // part file its download writes.
  struct Install {
    json frame;
    std::string id;
    fs::path part;
    std::string_view failed_event;
    std::string_view paused_event;
  };
  Install prepare(Source source, const std::string& stem, std::size_t index) {
    const std::string body(60'000, static_cast<char>('a' + index));
    switch (source) {
      case Source::catalog: {
        const std::uint64_t version = kVersion + index;
        const std::uint64_t file = 2 * version;
        const std::string name = stem + ".safetensors";
        const std::string address = fmt::format("/api/download/models/{}/{}", version, file);
        files.add_asset(address, {.body = body});
        json record{{"id", file},
                    {"name", name},
                    {"type", "Model"},
                    {"sizeKB", static_cast<double>(body.size()) / 1024.0},
                    {"hashes", {{"SHA256", crypto::hex::encode(*crypto::Sha256::of(body))}}},
                    {"downloadUrl", files.base_url() + address}};
        catalog.add_model({{"id", kModel + index},
                           {"name", "Local " + stem},
                           {"type", "Checkpoint"},
                           {"modelVersions", json::array({{{"id", version},
                                                           {"name", "v1"},
                                                           {"baseModel", "SDXL 1.0"},
                                                           {"trainedWords", json::array()},
                                                           {"images", json::array()},
                                                           {"files", json::array({record})}}})}});
        return {{{"type", "install_civitai_model"}, {"version_id", version}, {"file_id", file}},
                fmt::format("civitai-{}-{}", version, file),
                image::asset_path::image_models_dir(paths()) /
                    (image::downloads_glue::civitai_job_id(version, name) + ".download"),
                "image_model_install:failed", "image_model_install:paused"};
      }
      case Source::hub_image: {
        const std::string file = stem + ".safetensors";
        hub.add_repo("owner/Local", {{file, body}});
        const std::string id = "owner-Local-" + file;
        return {{{"type", "install_image_model"}, {"asset_ref", "owner/Local:" + file}}, id,
                image::asset_path::image_models_dir(paths()) / (id + ".download"), "image_model_install:failed",
                "image_model_install:paused"};
      }
      case Source::language_model: {
        const std::string file = stem + ".gguf";
        // Its bytes are never looked at: the download fails before they are in place.
        hub.add_repo("owner/Local-GGUF", {{file, body}});
        const std::string ref = "owner/Local-GGUF:" + file;
        const auto target = llm::server::hf_ref::target_path_for_ref(ref, paths().llm).value();
        return {{{"type", "install_model"}, {"model_ref", ref}}, operations::models::sanitize_install_id(ref),
                downloads::orchestrator::part_path_for(target, "gguf.part"), "model_install:failed",
                "model_install:paused"};
      }
    }
    return {};
  }

  // The phone's frames of its install until its done or failed frame.
  std::vector<json> phone_install(json frame) {
    auto s = session();
    frame["request_id"] = "r";
    EXPECT_TRUE(send(s, frame).has_value()) << frame.dump();
    std::vector<json> out;
    while (auto f = next(s, 30s)) {
      out.push_back(*f);
      const auto type = f->value("type", "");
      if (type.ends_with("_done") || type.ends_with("_failed")) break;
    }
    return out;
  }

  // The window's events `name` of install `id`.
  std::vector<json> window_of(std::string_view name, const std::string& id) {
    std::vector<json> out;
    for (const auto& e : window_->events())
      if (e.name == name) {
        auto payload = json::parse(e.payload);
        if (payload.value("id", "") == id || payload.value("queue_id", "") == id) out.push_back(std::move(payload));
      }
    return out;
  }

  bool idle() { return !state_->download_queue->lock_blocking()->running; }
};

TEST_F(LocalFailures, APhoneHearsIoAndTheWindowNamesWhatStandsAtThePartPath) {
  struct Case {
    Source source;
    Plant plant;
  };
  std::vector<Case> cases;
  for (const auto source : {Source::catalog, Source::hub_image, Source::language_model})
    for (const auto plant : {Plant::fifo, Plant::folder, Plant::full_disk}) cases.push_back({source, plant});
  // Without a mount namespace of its own (no CAP_SYS_ADMIN) the process cannot make a full disk.
  if (const auto why = FullDisk::refused()) {
    std::erase_if(cases, [](const Case& c) { return c.plant == Plant::full_disk; });
    std::cout << "[   NOTE   ] the full disk is left out: " << *why << "\n";
  }

  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {} at its part path", name_of(c.source), name_of(c.plant)));
    const auto install = prepare(c.source, fmt::format("local-{}", index), index);
    ++index;
    fs::create_directories(install.part.parent_path());
    std::optional<FullDisk> full_disk;
    switch (c.plant) {
      case Plant::fifo: ASSERT_EQ(::mkfifo(install.part.c_str(), 0600), 0); break;
      case Plant::folder: fs::create_directory(install.part); break;
      case Plant::full_disk:
        full_disk.emplace(install.part.parent_path());
        ASSERT_TRUE(full_disk->mounted()) << full_disk->why_not();
        break;
    }

    const auto frames = phone_install(install.frame);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front()["type"].get<std::string>().ends_with("_accepted")) << frames.front();
    EXPECT_TRUE(frames.back()["type"].get<std::string>().ends_with("_failed")) << frames.back();
    EXPECT_EQ(frames.back()["reason"], "io") << frames.back();

    // The window's row of the phone's install says why in its own words.
    ASSERT_TRUE(soon([&] { return idle(); }, 30s));
    if (c.plant == Plant::full_disk) {
      const auto paused = window_of(install.paused_event, install.id);
      ASSERT_FALSE(paused.empty());
      EXPECT_EQ(paused.back().value("failure_class", ""), "disk_full") << paused.back();
    } else {
      const auto failed = window_of(install.failed_event, install.id);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].value("hint", ""), downloads::part_file::not_a_file_sentence(install.part)) << failed[0];
      // What stands there is the user's: left as it is.
      struct stat st {};
      ASSERT_EQ(::lstat(install.part.c_str(), &st), 0);
      EXPECT_EQ(c.plant == Plant::fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    }
    full_disk.reset();
    std::error_code ignored;
    fs::remove(install.part, ignored);
  }
}

}  // namespace
}  // namespace quorva::testing
