// The catalog as both doors use it: the window's commands and the phones' requests on one state, against
// the loopback catalog and file host. The same request reaches the catalog alike and leaves the same file
// and sidecar; where the doors differ on purpose (the file-kind rule, the reasons) the cases say so.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "doors_fixture.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "operations/catalog.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"

namespace quorva::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Places {
  FakeCivitai catalog;
  FakeHub files;

  static constexpr const char* kSignInPage =
      "<!DOCTYPE html><html><head><title>Sign in</title></head>"
      "<body><form action=\"/login\"></form></body></html>";

  // Model 9001 with two versions, each listing a model file the file host serves (its digest and size as the
  // catalog states them), a VAE and training data; and version 14, whose file needs a signed-in account: its
  // address sends to the site's sign-in page, which answers 200 with HTML.
  Places() {
    const std::string body(3000, 'c');
    auto file = [&](std::uint64_t id, const std::string& name, const std::string& type) {
      return json{{"id", id},   {"name", name}, {"type", type}, {"sizeKB", 3000 / 1024.0},
                  {"hashes", {{"SHA256", crypto::hex::encode(*crypto::Sha256::of(body))}}},
                  {"downloadUrl", files.origin(testing::FakeHub::Host::hub) + "/cat/files/resolve/main/" + name}};
    };
    auto version = [&](std::uint64_t id, std::uint64_t first_file) {
      const std::string stem = "Model" + std::to_string(id);
      return json{{"id", id},
                  {"name", fmt::format("v{}", id)},
                  {"baseModel", "SDXL 1.0"},
                  {"trainedWords", json::array()},
                  {"images", json::array()},
                  {"files",
                   {file(first_file, stem + ".safetensors", "Model"), file(first_file + 1, "data.zip", "Training Data"),
                    file(first_file + 2, "fix.vae.safetensors", "VAE")}}};
    };
    auto signed_in = version(14, 60);
    signed_in["files"][0]["sizeKB"] = 1024.6;
    signed_in["files"][0]["hashes"]["SHA256"] = std::string(64, 'b');
    catalog.add_model({{"id", 9001},
                       {"name", "Catalog Model"},
                       {"type", "Checkpoint"},
                       {"modelVersions", {version(10, 20), version(11, 30), signed_in}}});
    // A LoRA whose weights the catalog types "Model", as it does, beside its training data and config.
    auto lora_version = [&](std::uint64_t id, std::uint64_t first_file) {
      const std::string stem = "Glow" + std::to_string(id);
      return json{{"id", id},
                  {"name", fmt::format("v{}", id)},
                  {"baseModel", "SDXL 1.0"},
                  {"trainedWords", {"glowing"}},
                  {"images", json::array()},
                  {"files",
                   {file(first_file, stem + ".safetensors", "Model"), file(first_file + 1, "captions.zip", "Training Data"),
                    file(first_file + 2, "train.toml", "Config")}}};
    };
    catalog.add_model({{"id", 9002},
                       {"name", "Glow"},
                       {"type", "LORA"},
                       {"modelVersions", {lora_version(12, 40), lora_version(13, 50)}}});
    for (const char* name : {"Model10.safetensors", "Model11.safetensors", "Glow12.safetensors", "Glow13.safetensors"})
      files.put(std::string("/cat/files/resolve/main/") + name, {.body = body}, std::nullopt);
    const std::string hub = files.origin(testing::FakeHub::Host::hub);
    files.answer(testing::FakeHub::Host::hub, "/cat/files/resolve/main/Model14.safetensors", 307,
                 {{"Location", hub + "/login?returnUrl=%2Fapi%2Fdownload%2Fmodels%2F60"}});
    files.add_picture(testing::FakeHub::Host::hub, "/login", kSignInPage, "text/html; charset=utf-8");
  }

  state::BootOptions boot() const {
    state::BootOptions b;
    b.civitai = catalog.endpoints();
    b.image.catalog_download_origins = {files.origin(testing::FakeHub::Host::hub)};
    return b;
  }
};

class CatalogDoors : public Places, public DoorsFixture {
 protected:
  CatalogDoors() : DoorsFixture(Places::boot()) {}

  std::vector<FakeCivitai::Request> requests_to(std::string_view path) const {
    std::vector<FakeCivitai::Request> out;
    for (auto& r : catalog.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  bool has_event(std::string_view name, const json& payload) const {
    for (const auto& e : window_->events())
      if (e.name == name && json::parse(e.payload) == payload) return true;
    return false;
  }
  fs::path models() const {
    return image::asset_path::image_models_dir(state_->settings->read_blocking()->download_paths);
  }
};

std::vector<std::uint64_t> ids_of(const json& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h["id"].get<std::uint64_t>());
  return out;
}

TEST_F(CatalogDoors, SearchesReachTheCatalogAlikeWithTheLiveSearchKey) {
  state_->settings->write_blocking()->civitai_search_key = std::string(FakeCivitai::kSearchKey);
  const auto from_window = window_json("civitai_search", {{"query", "glow"}, {"types", {"LoRA"}}});
  const auto from_phone = phone({{"type", "civitai_search"}, {"query", "glow"}, {"types", {"LoRA"}}});
  ASSERT_EQ(from_phone["type"], "civitai_search_reply");
  EXPECT_EQ(ids_of(from_window), ids_of(from_phone["hits"]));
  const auto sent = requests_to("/multi-search");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  for (const auto& r : sent)
    EXPECT_EQ(r.headers.find("Authorization")->second, std::string("Bearer ") + FakeCivitai::kSearchKey);

  // A key the index refuses fails both, each in its own words: the window's names the refusal for its sentence,
  // the phone's keeps its code.
  state_->settings->write_blocking()->civitai_search_key = std::string("refused-key");
  EXPECT_EQ(window_json("civitai_search", {{"query", "glow"}, {"types", json::array()}}),
            json({{"cause", "refused"}, {"kind", "unauthorized"}}));
  EXPECT_EQ(phone({{"type", "civitai_search"}, {"query", "glow"}})["reason"], "unauthorized");
}

TEST_F(CatalogDoors, DigestLookupsAgree) {
  struct Case {
    const char* name;
    std::string digest;
    json window;       // the window's answer: the version id, null, or the error
    json phone;        // the phone's "version" id or null, or its reason
    bool asks_catalog;
  };
  const std::vector<Case> cases = {
      {"known, upper case and padded", std::string("  ") + FakeCivitai::kPrimarySha256 + "\t",
       FakeCivitai::kCheckpointVersion, FakeCivitai::kCheckpointVersion, true},
      {"unknown", std::string(64, 'e'), nullptr, nullptr, true},
      {"63 digits", std::string(63, 'e'), {{"kind", "invalid_input"}}, "invalid_input", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = catalog.requests().size();
    auto w = window_json("civitai_version_by_hash", {{"sha256", c.digest}});
    if (w.is_object() && w.contains("id")) w = w["id"];
    EXPECT_EQ(w, c.window);
    const auto p = phone({{"type", "civitai_version_by_hash"}, {"sha256", c.digest}});
    if (p["type"] == "civitai_version_by_hash_reply")
      EXPECT_EQ(p["version"].is_null() ? json(nullptr) : p["version"]["id"], c.phone);
    else
      EXPECT_EQ(p["reason"], c.phone);
    EXPECT_EQ(catalog.requests().size() > before, c.asks_catalog);
  }
}

// The same catalog file through either door lands under the same name with the same sidecar, and the window
// hears of both installs under the install id.
TEST_F(CatalogDoors, InstallsLeaveTheSameFileAndSidecar) {
  struct Case {
    const char* door;
    std::uint64_t version;
    std::uint64_t file;
  };
  const Case cases[] = {{"window", 10, 20}, {"phone", 11, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    const std::string id = operations::catalog::install_id_of(c.version, c.file);
    if (std::string_view(c.door) == "window") {
      EXPECT_EQ(window_json("install_civitai_model", {{"versionId", c.version}, {"fileId", c.file}}), id);
    } else {
      auto s = session();
      ASSERT_TRUE(send(s, {{"type", "install_civitai_model"}, {"request_id", "i"}, {"version_id", c.version},
                           {"file_id", c.file}}));
      EXPECT_EQ(next(s), json({{"type", "install_image_model_accepted"}, {"request_id", "i"}, {"id", id}}));
    }
    const std::string stem = "civitai-" + std::to_string(c.version) + "-Model" + std::to_string(c.version);
    // The window's events also name its queue entry, which is named after the file; a phone's row, which no
    // page of the window names, also carries its name.
    const json done = std::string_view(c.door) == "window"
                          ? json{{"id", id}, {"queue_id", stem}}
                          : json{{"id", id},
                                 {"queue_id", stem},
                                 {"name", "Catalog Model \u00b7 Model" + std::to_string(c.version) + ".safetensors"}};
    ASSERT_TRUE(soon([&] { return has_event("image_model_install:done", done); }, 20s));
    const auto file = models() / (stem + ".safetensors");
    EXPECT_EQ(fs::file_size(file), 3000u);
    const auto sidecar_path = image::asset_path::civitai_sidecar_path(file);
    ASSERT_TRUE(soon([&] { return fs::exists(sidecar_path); }));
    const auto sidecar = json::parse(read_file(sidecar_path));
    EXPECT_EQ(sidecar["civitai_model_id"], 9001);
    EXPECT_EQ(sidecar["civitai_version_id"], c.version);
    EXPECT_EQ(sidecar["base_model"], "SDXL 1.0");
    EXPECT_EQ(sidecar["model_name"], "Catalog Model");
  }
}

// The window's answers say which files are installed, and as what, before anyone clicks Install; a phone's
// frames stay as its protocol has them.
TEST_F(CatalogDoors, TheWindowsAnswersSayWhichFilesAreInstalled) {
  auto installed = [&](std::uint64_t model) {
    std::map<std::uint64_t, json> out;
    const auto details = window_json("civitai_model", {{"modelId", model}});
    for (const auto& v : details["versions"])
      for (const auto& f : v["files"]) out[f["id"].get<std::uint64_t>()] = f.value("installed_as", json());
    return out;
  };
  for (const auto& [file, kinds] : installed(9001)) EXPECT_EQ(kinds, json::array()) << file;

  ASSERT_EQ(window_json("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), "civitai-10-20");
  ASSERT_EQ(window_json("install_civitai_lora", {{"versionId", 12}, {"fileId", 40}}), "civitai-12-40");
  ASSERT_TRUE(soon([&] { return has_event("image_model_install:done", {{"id", "civitai-10-20"}, {"queue_id", "civitai-10-Model10"}}); }, 20s));
  ASSERT_TRUE(soon([&] { return has_event("image_lora_install:done", {{"id", "civitai-12-40"}, {"queue_id", "civitai-12-Glow12"}}); }, 20s));

  const auto model_files = installed(9001);
  ASSERT_EQ(model_files.size(), 9u);
  EXPECT_EQ(model_files.at(20), json({"model"}));
  for (std::uint64_t other : {21, 22, 30, 60}) EXPECT_EQ(model_files.at(other), json::array()) << other;
  const auto loras = installed(9002);
  EXPECT_EQ(loras.at(40), json({"lora"}));
  EXPECT_EQ(loras.at(50), json::array());

  // A file whose sidecar names another version is not that version's install.
  const auto file = models() / "civitai-10-Model10.safetensors";
  const auto sidecar_path = image::asset_path::civitai_sidecar_path(file);
  auto sidecar = json::parse(read_file(sidecar_path));
  sidecar["civitai_version_id"] = 11;
  write_file(sidecar_path, sidecar.dump());
  EXPECT_EQ(installed(9001).at(20), json::array());

  // The digest lookup: the window's answer carries the mark, a phone's frame never does.
  const auto w = window_json("civitai_version_by_hash", {{"sha256", FakeCivitai::kPrimarySha256}});
  ASSERT_TRUE(w.contains("files"));
  for (const auto& f : w["files"]) EXPECT_TRUE(f.contains("installed_as"));
  const auto p = phone({{"type", "civitai_version_by_hash"}, {"sha256", FakeCivitai::kPrimarySha256}});
  ASSERT_EQ(p["type"], "civitai_version_by_hash_reply");
  for (const auto& f : p["version"]["files"]) EXPECT_FALSE(f.contains("installed_as"));
}

// Each door keeps its own file-kind rule and answers refusals in its own words; nothing starts.
TEST_F(CatalogDoors, InstallRefusalsByDoor) {
  struct Case {
    const char* name;
    const char* command;
    std::uint64_t version;
    std::uint64_t file;
    const char* window;  // "" when the window accepts
    const char* phone;   // "" when the phone accepts
  };
  const Case cases[] = {
      {"training data as a model", "install_civitai_model", 10, 21, "invalid_input", "invalid_input"},
      {"a VAE as a LoRA", "install_civitai_lora", 10, 22, "invalid_input", "invalid_input"},
      {"a file the version does not list", "install_civitai_model", 10, 99, "invalid_input", "not_found"},
      {"an unknown version", "install_civitai_lora", 77777, 1, "not_found", "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_json(c.command, {{"versionId", c.version}, {"fileId", c.file}}), json({{"kind", c.window}}));
    const bool lora = std::string_view(c.command) == "install_civitai_lora";
    EXPECT_EQ(phone({{"type", c.command}, {"version_id", c.version}, {"file_id", c.file}}),
              json({{"type", lora ? "install_lora_failed" : "install_image_model_failed"},
                    {"request_id", "r"},
                    {"reason", c.phone}}));
  }
  EXPECT_TRUE(window_->events().empty());
  EXPECT_TRUE(files.file_requests().empty());
}

// A file that needs a signed-in account: its address sends to the sign-in page, a web page and not the file.
// Neither door installs it or leaves anything of it on disk, and each says it failed.
TEST_F(CatalogDoors, ASignInPageIsNeverInstalled) {
  const std::string id = operations::catalog::install_id_of(14, 60);
  auto s = session();
  ASSERT_TRUE(
      send(s, {{"type", "install_civitai_model"}, {"request_id", "i"}, {"version_id", 14}, {"file_id", 60}}));
  EXPECT_EQ(next(s), json({{"type", "install_image_model_accepted"}, {"request_id", "i"}, {"id", id}}));
  std::optional<json> failed;
  while ((failed = next(s, 20s)) && (*failed)["type"] == "install_image_model_progress") {
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["type"], "install_image_model_failed") << failed->dump();
  EXPECT_EQ(window_json("install_civitai_model", {{"versionId", 14}, {"fileId", 60}}), id);
  ASSERT_TRUE(soon([&] {
    for (const auto& e : window_->events())
      if (e.name == "image_model_install:failed" && json::parse(e.payload).value("id", "") == id) return true;
    return false;
  }, 20s));
  EXPECT_FALSE(has_event("image_model_install:done", {{"id", id}}));
  // The sign-in page was fetched (by each door), and nothing of it stayed.
  std::size_t pages = 0;
  for (const auto& r : files.requests())
    if (r.path == "/login") ++pages;
  EXPECT_GE(pages, 1u);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(models(), ec))
    ADD_FAILURE() << "left on disk: " << entry.path();
}

// A LoRA's weights typed "Model" install as a LoRA through either door; its training data and config do not,
// and a checkpoint's model file is no LoRA for a phone.
TEST_F(CatalogDoors, ALoraWhoseFileIsTypedModelInstallsThroughEitherDoor) {
  struct Case {
    const char* door;
    std::uint64_t version;
    std::uint64_t file;
  };
  const Case cases[] = {{"window", 13, 50}, {"phone", 12, 40}};
  const auto loras = image::asset_path::loras_dir(state_->settings->read_blocking()->download_paths);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    const std::string id = operations::catalog::install_id_of(c.version, c.file);
    if (std::string_view(c.door) == "window") {
      EXPECT_EQ(window_json("install_civitai_lora", {{"versionId", c.version}, {"fileId", c.file}}), id);
    } else {
      auto s = session();
      ASSERT_TRUE(send(s, {{"type", "install_civitai_lora"}, {"request_id", "l"}, {"version_id", c.version},
                           {"file_id", c.file}}));
      EXPECT_EQ(next(s), json({{"type", "install_lora_accepted"}, {"request_id", "l"}, {"id", id}}));
    }
    const std::string stem = "civitai-" + std::to_string(c.version) + "-Glow" + std::to_string(c.version);
    // The window's events also name its queue entry, which is named after the file; a phone's also the row.
    const json done = std::string_view(c.door) == "window"
                          ? json{{"id", id}, {"queue_id", stem}}
                          : json{{"id", id}, {"queue_id", stem}, {"name", "Glow \u00b7 Glow" + std::to_string(c.version) + ".safetensors"}};
    ASSERT_TRUE(soon([&] { return has_event("image_lora_install:done", done); }, 20s));
    const auto file = loras / (stem + ".safetensors");
    EXPECT_EQ(fs::file_size(file), 3000u);
  }

  struct Refusal {
    const char* name;
    std::uint64_t version;
    std::uint64_t file;
    const char* window;  // "" when the window takes it
  };
  const Refusal refusals[] = {
      {"training data", 12, 41, "invalid_input"},
      {"a config", 12, 42, "invalid_input"},
      {"a checkpoint's model file", 10, 20, ""},
  };
  const auto asked = files.file_requests().size();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    if (*r.window != '\0') {
      EXPECT_EQ(window_json("install_civitai_lora", {{"versionId", r.version}, {"fileId", r.file}}),
                json({{"kind", r.window}}));
    }
    EXPECT_EQ(phone({{"type", "install_civitai_lora"}, {"version_id", r.version}, {"file_id", r.file}}),
              json({{"type", "install_lora_failed"}, {"request_id", "r"}, {"reason", "invalid_input"}}));
  }
  EXPECT_EQ(files.file_requests().size(), asked);
}

// The settings' catalog switch holds at both doors: switched off, neither asks the catalog anything.
TEST_F(CatalogDoors, TheCatalogSwitchStopsBothDoors) {
  state_->settings->write_blocking()->civitai_api_enabled = false;
  const auto before = catalog.requests().size();
  EXPECT_EQ(window_json("civitai_search", {{"query", ""}, {"types", json::array()}}), json({{"kind", "invalid_input"}}));
  EXPECT_EQ(window_json("civitai_version_by_hash", {{"sha256", FakeCivitai::kPrimarySha256}}),
            json({{"kind", "invalid_input"}}));
  EXPECT_EQ(window_json("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), json({{"kind", "invalid_input"}}));
  EXPECT_EQ(phone({{"type", "civitai_search"}})["reason"], "invalid_input");
  EXPECT_EQ(phone({{"type", "civitai_version_by_hash"}, {"sha256", FakeCivitai::kPrimarySha256}})["reason"],
            "invalid_input");
  EXPECT_EQ(phone({{"type", "install_civitai_model"}, {"version_id", 10}, {"file_id", 20}})["reason"],
            "invalid_input");
  EXPECT_EQ(catalog.requests().size(), before);
}

}  // namespace
}  // namespace quorva::testing
