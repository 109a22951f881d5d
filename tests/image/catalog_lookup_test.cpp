#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "image/asset_path.hpp"
#include "image/image_test_home.hpp"
#include "image/lora_meta.hpp"
#include "image/sidecar.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_civitai.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace sc = quorva::image::sidecar;
namespace lm = quorva::image::lora_meta;
using nlohmann::json;
using quorva::testing::FakeCivitai;
using quorva::testing::ImageHome;

namespace {

template <class T>
T run(quorva::runtime::IoRuntime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

std::string sha(const std::string& body) { return quorva::crypto::hex::encode(*quorva::crypto::Sha256::of(body)); }

class CatalogLookupTest : public ::testing::Test {
 protected:
  sc::CatalogLookup lookup(bool enabled = true) const { return {enabled, catalog_.endpoints()}; }

  // A file with these bytes, known to the catalog as version `version` of model `model` (0: no "modelId").
  fs::path known(const fs::path& path, const std::string& bytes, std::uint64_t version, std::uint64_t model,
                 json extra = json::object()) {
    quorva::testing::write_file(path, bytes);
    json v = {{"id", version}, {"name", "v1"}};
    if (model != 0) v["modelId"] = model;
    for (auto& [k, value] : extra.items()) v[k] = value;
    catalog_.add_version(v, sha(bytes));
    return path;
  }
  std::vector<std::string> paths_requested() const {
    std::vector<std::string> out;
    for (const auto& r : catalog_.requests()) out.push_back(r.path);
    return out;
  }

  ImageHome home_;
  FakeCivitai catalog_;
  quorva::runtime::IoRuntime rt_{2};
};

}  // namespace

TEST(FileDigest, MatchesTheWholeFileAcrossReadPieces) {
  ImageHome h;
  quorva::runtime::IoRuntime rt(1);
  std::string bytes(262'144 * 2 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const auto path = h.model("m.safetensors");
  quorva::testing::write_file(path, bytes);
  EXPECT_EQ(run(rt, sc::sha256_hex_of_file(path)), sha(bytes));
  EXPECT_FALSE(run(rt, sc::sha256_hex_of_file(h.models() / "missing.safetensors")));
}

TEST_F(CatalogLookupTest, CatalogSidecarFromTheVersionOrItsModel) {
  const auto named = known(home_.models() / "civitai-5-abc.SAFETENSORS", "model one", 501, 77,
                           {{"baseModel", "SDXL 1.0"}, {"model", {{"name", "Glow"}}}});
  ASSERT_EQ(run(rt_, sc::maybe_write_civitai_sidecar_for(named, lookup())), true);
  auto written = sc::read_civitai_sidecar_at(named);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->civitai_version_id, 501u);
  EXPECT_EQ(written->civitai_model_id, 77u);
  EXPECT_EQ(written->model_name, "Glow");
  EXPECT_EQ(written->base_model, "SDXL 1.0");
  EXPECT_THAT(paths_requested(), ::testing::ElementsAre("/api/v1/model-versions/by-hash/" + sha("model one")));

  // No name on the version: the model's.
  catalog_.add_model({{"id", 88}, {"name", "From Model"}, {"modelVersions", json::array()}});
  const auto unnamed = known(home_.models() / "civitai-6-x.safetensors", "model two", 601, 88);
  ASSERT_EQ(run(rt_, sc::maybe_write_civitai_sidecar_for(unnamed, lookup())), true);
  EXPECT_EQ(sc::read_civitai_sidecar_at(unnamed)->model_name, "From Model");

  // No model id: nothing written.
  const auto orphan = known(home_.models() / "civitai-7-y.safetensors", "model three", 701, 0);
  EXPECT_EQ(run(rt_, sc::maybe_write_civitai_sidecar_for(orphan, lookup())), false);
  EXPECT_FALSE(fs::exists(home_.models() / "civitai-7-y.quorva-meta.json"));

  // Unknown to the catalog: false; an unreadable file: the error.
  quorva::testing::write_file(home_.models() / "civitai-8-z.safetensors", "unknown");
  EXPECT_EQ(run(rt_, sc::maybe_write_civitai_sidecar_for(home_.models() / "civitai-8-z.safetensors", lookup())), false);
  EXPECT_FALSE(run(rt_, sc::maybe_write_civitai_sidecar_for(home_.models() / "gone.safetensors", lookup())));
}

TEST_F(CatalogLookupTest, CatalogBackfillTakesOnlyCatalogFilesWithoutAName) {
  const auto fresh = known(home_.models() / "civitai-5-abc.SAFETENSORS", "a", 501, 77, {{"model", {{"name", "A"}}}});
  const auto blank = known(home_.loras() / "civitai-9-lora.pt", "b", 901, 78, {{"model", {{"name", "B"}}}});
  quorva::testing::write_file(quorva::image::asset_path::civitai_sidecar_path(blank),
                              R"({"civitai_version_id":901,"civitai_model_id":78,"model_name":"  ","recommended":{}})");
  const auto named = known(home_.models() / "civitai-3-done.safetensors", "c", 301, 79, {{"model", {{"name", "C"}}}});
  ASSERT_TRUE(sc::write_civitai_sidecar(named, {301, 79, std::nullopt, std::string("Done"), {}}));
  known(home_.models() / "abc.safetensors", "d", 401, 80, {{"model", {{"name", "D"}}}});
  known(home_.models() / "civitai-4-notes.txt", "e", 402, 81, {{"model", {{"name", "E"}}}});

  // Off: the directories are read, nothing is hashed, asked or written.
  run(rt_, sc::backfill_missing_civitai_sidecars(home_.paths(), lookup(false)));
  EXPECT_TRUE(catalog_.requests().empty());
  EXPECT_FALSE(fs::exists(home_.models() / "civitai-5-abc.quorva-meta.json"));

  run(rt_, sc::backfill_missing_civitai_sidecars(home_.paths(), lookup()));
  EXPECT_THAT(paths_requested(), ::testing::UnorderedElementsAre("/api/v1/model-versions/by-hash/" + sha("a"),
                                                                 "/api/v1/model-versions/by-hash/" + sha("b")));
  // Models first, then LoRAs.
  EXPECT_EQ(paths_requested().front(), "/api/v1/model-versions/by-hash/" + sha("a"));
  EXPECT_EQ(sc::read_civitai_sidecar_at(fresh)->model_name, "A");
  EXPECT_EQ(sc::read_civitai_sidecar_at(blank)->model_name, "B");
  EXPECT_EQ(sc::read_civitai_sidecar_at(named)->model_name, "Done");
}

TEST_F(CatalogLookupTest, LoraSidecarWithTheModelsTagsAndName) {
  json tags = json::array();
  for (int i = 1; i <= 25; ++i) tags.push_back("tag" + std::to_string(i));
  tags[0] = "  ";  // dropped, not counted
  catalog_.add_model({{"id", 77}, {"name", " Glow "}, {"tags", tags}, {"modelVersions", json::array()}});
  const auto lora = known(home_.loras() / "glow.safetensors", "lora one", 5001, 77,
                          {{"baseModel", "SDXL 1.0"}, {"trainedWords", {" glowing "}}});
  ASSERT_EQ(run(rt_, lm::maybe_write_lora_sidecar_for(lora, lookup())), true);
  const auto record = lm::read_lora_sidecar_at(lora);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->civitai_model_id, 77u);
  EXPECT_EQ(record->model_name, "Glow");
  ASSERT_EQ(record->tags.size(), 20u);
  EXPECT_EQ(record->tags.front(), "tag2");
  EXPECT_EQ(record->tags.back(), "tag21");
  EXPECT_THAT(paths_requested(), ::testing::ElementsAre("/api/v1/model-versions/by-hash/" + sha("lora one"),
                                                        "/api/v1/models/77"));

  // No model id: written with 0 and no model request.
  const auto orphan = known(home_.loras() / "orphan.pt", "lora two", 5002, 0);
  ASSERT_EQ(run(rt_, lm::maybe_write_lora_sidecar_for(orphan, lookup())), true);
  EXPECT_EQ(lm::read_lora_sidecar_at(orphan)->civitai_model_id, 0u);
  EXPECT_TRUE(lm::read_lora_sidecar_at(orphan)->model_name.empty());
  EXPECT_EQ(paths_requested().size(), 3u);

  EXPECT_EQ(run(rt_, lm::maybe_write_lora_sidecar_for(orphan, lookup(false))), false);
  EXPECT_EQ(paths_requested().size(), 3u);
}

TEST_F(CatalogLookupTest, LoraBackfillRetriesBlankNamesInListingOrder) {
  catalog_.add_model({{"id", 77}, {"name", "Named"}, {"modelVersions", json::array()}});
  const auto a = known(home_.loras() / "a.safetensors", "la", 1, 77);
  const auto b = known(home_.loras() / "b.PT", "lb", 2, 0);  // no model: its sidecar has no name
  const auto done = known(home_.loras() / "done.bin", "lc", 3, 77);
  lm::LoraSidecar kept;
  kept.civitai_version_id = 3;
  kept.model_name = "Kept";
  ASSERT_TRUE(lm::write_lora_sidecar(done, kept));
  known(home_.loras() / "skip.ckpt", "ld", 4, 77);
  fs::create_directories(home_.loras() / "dir.safetensors");

  run(rt_, lm::backfill_missing_lora_sidecars(home_.paths(), lookup(false)));
  EXPECT_TRUE(catalog_.requests().empty());

  run(rt_, lm::backfill_missing_lora_sidecars(home_.paths(), lookup()));
  EXPECT_EQ(lm::read_lora_sidecar_at(a)->model_name, "Named");
  EXPECT_TRUE(lm::read_lora_sidecar_at(b)->model_name.empty());
  EXPECT_EQ(lm::read_lora_sidecar_at(done)->model_name, "Kept");
  EXPECT_EQ(catalog_.requests().size(), 3u);  // a (version, model), b (version)

  // At the next start the nameless one is looked up again, the named ones are not.
  run(rt_, lm::backfill_missing_lora_sidecars(home_.paths(), lookup()));
  EXPECT_EQ(catalog_.requests().size(), 4u);
  EXPECT_EQ(catalog_.requests().back().path, "/api/v1/model-versions/by-hash/" + sha("lb"));
}
