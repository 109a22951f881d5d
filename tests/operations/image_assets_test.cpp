// The image asset operations through both doors over one state: the window's commands and a phone's routes
// install the same hub file to the same place with the same window events, refuse alike when the settings
// turn the hub off, delete alike (only the window sweeps the Flux companions a last bare Flux model leaves),
// and report the same runner and PhotoMaker state.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/photomaker.hpp"
#include "image/runner_io.hpp"
#include "doors_fixture.hpp"
#include "support/asset_hosts.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRepo = "owner/styles";

enum class Door { window, phone };
const char* name_of(Door d) { return d == Door::window ? "window" : "phone"; }

// The window's commands get their hub and catalog addresses from here, so the hosts in `p` must
// already be running and must outlive the fixture that holds these services.
ipc::CommandServices services_with(const AssetHosts& p) {
  ipc::CommandServices services;
  services.llm_endpoints = p.hub.endpoints();
  services.civitai_endpoints = p.catalog.endpoints();
  return services;
}

// AssetHosts is listed before DoorsFixture because bases are built in that order: the boot options
// and services passed to DoorsFixture are read from hosts that must already exist. Teardown runs
// in reverse, so the doors go first and the hosts last.
class ImageAssetsBothDoors : protected AssetHosts, public DoorsFixture {
 protected:
  ImageAssetsBothDoors() : DoorsFixture(AssetHosts::boot(), services_with(*this)) {}
  // This body runs before either base is torn down, so the window can still be asked for its
  // queue. The result of the wait is dropped: a queue that never empties delays the teardown but
  // fails no test here.
  ~ImageAssetsBothDoors() override {
    // No queued transfer outlives the hub.
    soon([&] { return window_json("list_install_queue").empty(); });
  }

  // The phone's answers until its done or failed frame.
  std::vector<json> route_until_end(json frame) {
    // Each call opens its own session, so frames from an earlier request cannot mix with these.
    // The request id is set to "r", which the expected replies below repeat.
    auto s = session();
    frame["request_id"] = "r";
    EXPECT_TRUE(send(s, frame).has_value());
    std::vector<json> out;
    while (auto f = next(s)) {
      out.push_back(*f);
      const auto type = f->value("type", "");
      // The ending frame is pushed before this check, so the last element is the outcome. If no
      // such frame comes, the loop ends when `next` returns nothing, and the last element is then
      // some earlier frame; callers therefore check its type.
      if (type.ends_with("_done") || type.ends_with("_failed")) break;
    }
    return out;
  }
  config::DownloadPaths paths() { return state_->settings->read_blocking()->download_paths; }
  // An existing file is truncated and rewritten. The stream is a temporary, closed at the end of
  // its statement, so the bytes are written out before the caller's next step.
  static void touch(const fs::path& file, std::string bytes = "weights") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

TEST_F(ImageAssetsBothDoors, HubInstallsPutTheSameFileAndTellTheWindowAlike) {
  struct Case {
    bool lora;
    const char* file;
  };
  const Case cases[] = {{true, "ink.safetensors"}, {false, "base.gguf"}};
  for (const auto& c : cases) {
    const std::string bytes(50'000, c.lora ? 'l' : 'm');
    hub.add_repo(kRepo, {{c.file, bytes}});
    const std::string reference = std::string(kRepo) + ":" + c.file;
    const std::string id = image::asset_path::sanitize_asset_id(reference);
    const std::string done_event = c.lora ? "image_lora_install:done" : "image_model_install:done";
    const fs::path dir = c.lora ? image::asset_path::loras_dir(paths()) : image::asset_path::image_models_dir(paths());
    // The extension is added to the id, not swapped in, so an id that already ends in
    // ".safetensors" gives a file name that carries it twice.
    const fs::path file = dir / (id + fs::path(c.file).extension().string());

    for (const Door door : {Door::window, Door::phone}) {
      SCOPED_TRACE(std::string(name_of(door)) + " " + c.file);
      std::error_code ec;
      // Without this the second door would find the first door's file, and the existence check
      // below would prove nothing about its own install. The error code overload lets the first
      // round pass with no file there.
      fs::remove(file, ec);
      // The window's events pile up across doors and cases, so the wait below looks for exactly
      // one more than this count. It applies to the phone's round too: a phone's install must also
      // raise the window's done event.
      const auto before = window_events(done_event).size();
      if (door == Door::window) {
        const auto answer = command(c.lora ? "install_lora" : "install_image_model", {{"assetRef", reference}});
        ASSERT_TRUE(answer.ok) << answer.json;
        // The command answers with the id alone; the end of the install is learned from the done
        // event awaited below.
        EXPECT_EQ(json::parse(answer.json), json(id));
      } else {
        const auto frames = route_until_end({{"type", c.lora ? "install_lora" : "install_image_model"},
                                             {"asset_ref", reference}});
        ASSERT_FALSE(frames.empty());
        // The phone learns the id from its first frame and the outcome from its last; frames in
        // between are not checked.
        EXPECT_EQ(frames.front()["id"], id);
        EXPECT_EQ(frames.back()["type"], c.lora ? "install_lora_done" : "install_image_model_done");
      }
      ASSERT_TRUE(soon([&] { return window_events(done_event).size() == before + 1; }));
      // The queued job leaves the queue before the next door writes the same file.
      ASSERT_TRUE(soon([&] { return window_json("list_install_queue").empty(); }));
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(window_events(done_event).back(), (json{{"id", id}}));
      ASSERT_TRUE(fs::exists(file));
      EXPECT_EQ(fs::file_size(file), bytes.size());
    }
  }
}

TEST_F(ImageAssetsBothDoors, AHubTheSettingsTurnOffIsRefusedAtBothDoors) {
  hub.add_repo(kRepo, {{"ink.safetensors", std::string(1000, 'l')}});
  // The file is on the hub before the switch is turned off, so the refusal cannot come from a
  // missing file.
  state_->settings->write_blocking()->hf_api_enabled = false;
  const std::string reference = std::string(kRepo) + ":ink.safetensors";

  const auto answer = command("install_lora", {{"assetRef", reference}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json), (json{{"kind", "invalid_input"}}));
  EXPECT_EQ(phone({{"type", "install_lora"}, {"lora_ref", reference}}),
            (json{{"type", "install_lora_failed"}, {"request_id", "r"}, {"reason", "invalid_input"}}));
  EXPECT_TRUE(hub.requests().empty());
  // The refusal is the command's own answer: no install event, not even a failed one, reaches the
  // window.
  EXPECT_TRUE(window_->events().empty());
  EXPECT_TRUE(fs::is_empty(image::asset_path::loras_dir(paths())) || !fs::exists(image::asset_path::loras_dir(paths())));
}

TEST_F(ImageAssetsBothDoors, DeletesRemoveTheSameFilesAndRefuseAMissingOne) {
  // Both doors' names are kept in each row because the id's key differs: the window takes
  // "modelId" or "loraId", the phone "model_id" or "lora_id".
  struct Case {
    Door door;
    bool lora;
    const char* command;
    const char* id_arg;
    const char* route;
    const char* id_key;
  };
  const Case cases[] = {
      {Door::window, false, "delete_image_model", "modelId", "delete_image_model", "model_id"},
      {Door::phone, false, "delete_image_model", "modelId", "delete_image_model", "model_id"},
      {Door::window, true, "delete_lora", "loraId", "delete_lora", "lora_id"},
      {Door::phone, true, "delete_lora", "loraId", "delete_lora", "lora_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.door)) + " " + c.command);
    const fs::path dir = c.lora ? image::asset_path::loras_dir(paths()) : image::asset_path::image_models_dir(paths());
    const fs::path file = dir / "style.safetensors";
    touch(file);
    // The sidecar lies beside the weights and has to go with them, or a deleted asset would leave
    // its metadata behind.
    touch(image::asset_path::civitai_sidecar_path(file), "{}");
    // Brings both doors' answers down to one word: "ok", or the window's "kind" or the phone's
    // "reason". An answer without that key gives "?", which matches no expectation.
    auto remove = [&] {
      if (c.door == Door::window) {
        const auto a = command(c.command, {{c.id_arg, "style"}});
        return a.ok ? std::string("ok") : json::parse(a.json).value("kind", "?");
      }
      const auto reply = phone({{"type", c.route}, {c.id_key, "style"}});
      return reply.value("type", "").ends_with("_ok") ? std::string("ok") : reply.value("reason", "?");
    };
    EXPECT_EQ(remove(), "ok");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(image::asset_path::civitai_sidecar_path(file)));
    // The second call finds the file already gone. The doors word this differently:
    // "invalid_input" from the window, "not_found" from the phone.
    EXPECT_EQ(remove(), c.door == Door::window ? "invalid_input" : "not_found");
  }
}

TEST_F(ImageAssetsBothDoors, OnlyTheWindowsDeleteSweepsTheCompanionsOfTheLastBareFluxModel) {
  const fs::path models = image::asset_path::image_models_dir(paths());
  using image::runner_io::Companion;
  const std::vector<fs::path> companions = {
      models / image::runner_io::installed_file_name(Companion::vae),
      models / image::runner_io::installed_file_name(Companion::clip_l),
      models / image::runner_io::installed_file_name(Companion::t5xxl)};
  for (const Door door : {Door::phone, Door::window}) {
    SCOPED_TRACE(name_of(door));
    // The model and its companions are put back for each door, so neither round depends on what
    // the other left. This is the only main model in the folder, which makes its delete the one
    // that removes the last.
    touch(models / "flux1-dev.safetensors");
    for (const auto& f : companions) touch(f);
    if (door == Door::window) {
      EXPECT_TRUE(command("delete_image_model", {{"modelId", "flux1-dev"}}).ok);
    } else {
      EXPECT_EQ(phone({{"type", "delete_image_model"}, {"model_id", "flux1-dev"}})["type"],
                "delete_image_model_ok");
    }
    EXPECT_FALSE(fs::exists(models / "flux1-dev.safetensors"));
    // The expected value flips with the door: after the phone's delete all three companions must
    // still exist, after the window's none may.
    for (const auto& f : companions) EXPECT_EQ(fs::exists(f), door == Door::phone) << f;
  }
}

TEST_F(ImageAssetsBothDoors, RunnerAndPhotoMakerStatusAgree) {
  const auto runner = window_json("image_runner_status");
  // The phone wraps the runner's state under "runner", while its PhotoMaker reply below is flat,
  // so there the envelope keys are erased before comparing.
  const auto phone_runner = phone({{"type", "image_runner_status"}})["runner"];
  EXPECT_EQ(runner, phone_runner);

  const fs::path models = image::asset_path::image_models_dir(paths());
  touch(models / "sdxl-base.safetensors");
  // The active model is set both in the settings and in the running state, so the two agree on
  // "sdxl-base" when the status is read.
  state_->settings->write_blocking()->active_image_model_id = "sdxl-base";
  *state_->active_image_model_id->write_blocking() = "sdxl-base";
  std::error_code ec;
  fs::remove(image::photomaker::photomaker_v1_path(), ec);
  // The order matters: the weights are removed once before the loop and only the second round
  // creates them, so `false` has to come first.
  for (const bool weights : {false, true}) {
    SCOPED_TRACE(weights);
    if (weights) touch(image::photomaker::photomaker_v1_path());
    const auto from_window = window_json("photomaker_status");
    auto from_phone = phone({{"type", "photomaker_status"}});
    from_phone.erase("type");
    from_phone.erase("request_id");
    EXPECT_EQ(from_window, from_phone);
    // Agreement alone would also hold if both doors were wrong in the same way; this ties the
    // answer to the file on disk.
    EXPECT_EQ(from_window["installed"], weights);
  }
}

TEST_F(ImageAssetsBothDoors, PhotoMakerWeightsInPlaceInstallAndUninstallAlike) {
  // With no hub to fetch from, an install can succeed only by accepting the weights already in
  // place. The same setting makes the installs after the loop fail.
  state_->image_context->endpoints.weights_hub.clear();  // nothing can be fetched
  const fs::path weights = image::photomaker::photomaker_v1_path();
  for (const Door door : {Door::window, Door::phone}) {
    SCOPED_TRACE(name_of(door));
    // Needed in each round, since the uninstall at the end of the previous one removed the file.
    touch(weights);
    if (door == Door::window) {
      const auto answer = command("install_photomaker_v1");
      ASSERT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(json::parse(answer.json)["installed"], true);
      ASSERT_EQ(window_events("photomaker_install:done").size(), 1u);
      EXPECT_EQ(window_events("photomaker_install:done")[0], json(true)) << "nothing ran";
    } else {
      const auto frames = route_until_end({{"type", "install_photomaker_v1"}});
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back(), (json{{"type", "install_photomaker_v1_done"}, {"request_id", "r"}, {"installed", true}}));
      // The window's round ran first and left one event, so a count still at one shows that the
      // phone's install added none. Swapping the doors would break both counts.
      EXPECT_EQ(window_events("photomaker_install:done").size(), 1u) << "a phone's install is not the window's";
    }
    EXPECT_TRUE(fs::exists(weights));

    if (door == Door::window) {
      const auto answer = command("uninstall_photomaker_v1");
      ASSERT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(json::parse(answer.json)["installed"], false);
    } else {
      EXPECT_EQ(phone({{"type", "uninstall_photomaker_v1"}}),
                (json{{"type", "uninstall_photomaker_v1_reply"}, {"request_id", "r"}, {"installed", false}}));
    }
    EXPECT_FALSE(fs::exists(weights));
  }

  // Missing weights and no hub: the window's network answer, the phone's network reason.
  EXPECT_EQ(window_json("install_photomaker_v1"), (json{{"kind", "backend_unreachable"}}));
  EXPECT_EQ(route_until_end({{"type", "install_photomaker_v1"}}).back(),
            (json{{"type", "install_photomaker_v1_failed"}, {"request_id", "r"}, {"reason", "network"}}));
}

}  // namespace
}  // namespace quorva::testing
