#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "image/asset_path.hpp"
#include "image/image_test_home.hpp"

namespace fs = std::filesystem;
namespace ap = quorva::image::asset_path;
using quorva::testing::ImageHome;

TEST(SanitizeAssetId, Table) {
  EXPECT_EQ(ap::sanitize_asset_id("owner/repo:dir/m.safetensors"), "owner-repo-dir-m.safetensors");
  EXPECT_EQ(ap::sanitize_asset_id("\xC3\xA9\xE6\x97\xA5/x"), "---x");  // two non-ASCII letters and a slash
  EXPECT_EQ(ap::sanitize_asset_id(std::string(300, 'a')), std::string(200, 'a'));
  EXPECT_EQ(ap::sanitize_asset_id(""), "");
  EXPECT_EQ(ap::sanitize_asset_id("A-z_0.9 "), "A-z_0.9-");
}

TEST(ValidateAssetRef, Table) {
  const auto ok = [](std::string_view ref) { return ap::validate_asset_ref(ref, ap::kModelExtensions); };
  EXPECT_EQ(ok("owner/repo:dir/model.safetensors"), "owner/repo:dir/model.safetensors");
  EXPECT_EQ(ok("  owner/repo:model.SAFETENSORS \t"), "owner/repo:model.SAFETENSORS");
  const std::string long_path = "owner/repo:" + std::string(190, 'a') + "/" + std::string(190, 'b') + "/" +
                                std::string(126, 'c') + ".ckpt";  // 513-byte path
  const std::string too_long = "owner/repo:" + std::string(1014, 'a') + ".bin";  // 1025 bytes
  for (std::string_view bad : {std::string_view("owner/repo:/model.safetensors"), std::string_view("owner/repo:dir/../model.safetensors"),
                               std::string_view("owner/repo:dir//model.safetensors"), std::string_view("owner/repo:dir/my model.safetensors"),
                               std::string_view("owner/repo:dir\\model.safetensors"), std::string_view("owner/repo:dir/model"),
                               std::string_view("owner/repo:dir/model.txt"), std::string_view("owner/repo:dir/"),
                               std::string_view("owner/repo"), std::string_view("bad repo:m.safetensors"),
                               std::string_view("owner/repo:m.safe\x01tensors"), std::string_view("civitai://128713/93211"),
                               std::string_view(""), std::string_view(long_path), std::string_view(too_long)})
    EXPECT_FALSE(ok(bad)) << bad;
  EXPECT_FALSE(ap::validate_asset_ref("o/r:x.ckpt", ap::kLoraExtensions));
  EXPECT_TRUE(ap::validate_asset_ref("o/r:x.pt", ap::kLoraExtensions));
}

TEST(ScanAssets, KeepsListedRegularFilesSortedByName) {
  ImageHome h;
  h.model("x.SAFETENSORS", 5);
  h.model("b.gguf", 7);
  h.model("y.txt");
  fs::create_directories(h.models() / "z.ckpt");
  const auto found = ap::scan_assets(h.models(), ap::kModelExtensions);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (ap::ScannedAsset{"b", "b", "gguf", 7}));
  EXPECT_EQ(found[1], (ap::ScannedAsset{"x", "x", "safetensors", 5}));
  EXPECT_TRUE(ap::scan_assets(h.home().home() / "missing", ap::kModelExtensions).empty());
}

TEST(ResolveAssetPath, ExactStemAnyExtensionCase) {
  ImageHome h;
  h.model("Model.CKPT");
  EXPECT_EQ(ap::resolve_image_model_path(h.paths(), "Model"), h.models() / "Model.CKPT");
  EXPECT_FALSE(ap::resolve_image_model_path(h.paths(), "model"));
  EXPECT_FALSE(ap::resolve_image_model_path(h.paths(), "../models/Model"));
  h.model("a.ckpt");
  h.model("a.safetensors");
  const auto a = ap::resolve_image_model_path(h.paths(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stem(), "a");
}

TEST(AssetFolders, DownloadFolderSettingIsWhereEverythingLooks) {
  ImageHome h;
  const fs::path elsewhere = h.home().home() / "big-disk" / "img";
  h.paths().image = elsewhere;
  EXPECT_EQ(ap::image_models_dir(h.paths()), elsewhere);
  EXPECT_TRUE(fs::is_directory(elsewhere));
  const auto target = ap::target_path_for_ref(h.paths(), "owner/repo:dir/m.safetensors", false);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, elsewhere / "owner-repo-dir-m.safetensors.safetensors");
  ImageHome::put(*target);
  EXPECT_EQ(ap::resolve_image_model_path(h.paths(), "owner-repo-dir-m.safetensors"), *target);

  // An empty setting is the default folder.
  h.paths().lora.clear();
  EXPECT_EQ(ap::loras_dir(h.paths()), h.loras());
  EXPECT_EQ(ap::target_path_for_ref(h.paths(), "o/r:l.PT", true), h.loras() / "o-r-l.PT.PT");
  EXPECT_FALSE(ap::target_path_for_ref(h.paths(), "no-colon.safetensors", false));
  EXPECT_FALSE(ap::target_path_for_ref(h.paths(), "o/r:noext", false));
}

TEST(SidecarPaths, BesideTheModel) {
  EXPECT_EQ(ap::user_defaults_path("/m/x.safetensors"), fs::path("/m/x.quorva-defaults.json"));
  EXPECT_EQ(ap::civitai_sidecar_path("/m/x.y.gguf"), fs::path("/m/x.y.quorva-meta.json"));
  EXPECT_EQ(ap::image_overrides_path("x.ckpt"), fs::path("./x.image_overrides.json"));
  EXPECT_EQ(ap::civitai_sidecar_path("/m/\xff.ckpt"), fs::path("/m/model.quorva-meta.json"));
}

TEST(SiblingVaeFiles, OnlyVaeNames) {
  ImageHome h;
  const auto m = h.model("m.safetensors");
  h.model("m.vae.safetensors");
  h.model("B.VAE.PT");
  h.model("vae.ckpt");
  EXPECT_THAT(ap::sibling_vae_files(m), ::testing::ElementsAre(h.models() / "B.VAE.PT", h.models() / "m.vae.safetensors"));
  EXPECT_TRUE(ap::sibling_vae_files("nodir.safetensors").empty());
}

TEST(FindRunnerBinaries, DownToFourLevels) {
  ImageHome h;
  const fs::path bin = h.home().app_data() / "image" / "bin";
  ImageHome::put(bin / "sd-cli");
  ImageHome::put(bin / "a/b/c/d/SD");
  ImageHome::put(bin / "a/b/c/d/e/sd");
  ImageHome::put(bin / "a/sd-server");
  std::vector<fs::path> found;
  ap::find_runner_binaries::walk(ap::image_runner_dir(), 0, 4, found);
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ::testing::ElementsAre(bin / "a/b/c/d/SD", bin / "sd-cli"));
}
