/*
 * Pins the built-in list of recommended image models: its order, its links to the catalog and the
 * JSON it turns into. The list is fixed data, so a changed entry has to be changed here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "civitai/endpoints.hpp"
#include "image/curated.hpp"
#include "storage/json.hpp"

namespace json = quorva::storage::json;
using quorva::image::curated::list;

TEST(CuratedList, FiveEntriesInOrder) {
  const auto entries = list();
  ASSERT_EQ(entries.size(), 5u);
  const char* ids[] = {"civitai-sd15-dreamshaper", "civitai-sdxl-anything", "civitai-pony-v6", "civitai-illustrious-base",
                       "civitai-flux-dev"};
  const char* arch[] = {"sd15", "sdxl", "pony", "sdxl", "flux"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    EXPECT_EQ(e.id, ids[i]);
    EXPECT_EQ(e.category_arch, arch[i]);
    // The loop reads the model id and the thumbnail through their optionals, so an entry that
    // lacks one must stop the test here.
    ASSERT_TRUE(e.license && e.civitai_model_id && e.thumbnail_url);
    EXPECT_TRUE(e.thumbnail_url->starts_with(quorva::civitai::kImageHostPrefix)) << *e.thumbnail_url;
    // The catalog model id is neither of the two numbers of the reference.
    const std::string ref = e.asset_ref.substr(std::string("civitai://").size());
    const auto slash = ref.find('/');
    EXPECT_TRUE(e.asset_ref.starts_with("civitai://"));
    EXPECT_NE(std::to_string(*e.civitai_model_id), ref.substr(0, slash));
    EXPECT_NE(std::to_string(*e.civitai_model_id), ref.substr(slash + 1));
  }
}

TEST(CuratedList, JsonForm) {
  const auto entries = list();
  std::string first = json::to_compact(entries[0]);
  const auto thumb = first.find(R"(,"thumbnail_url":)");
  ASSERT_NE(thumb, std::string::npos);
  const auto after = first.find(R"(,"category_arch")");
  // Cuts out the thumbnail, which sits between civitai_model_id and category_arch, so the exact
  // comparison does not depend on its address.
  first.erase(thumb, after - thumb);
  EXPECT_EQ(first,
            R"j({"id":"civitai-sd15-dreamshaper","display_name":"DreamShaper (v8)","family":"stable_diffusion",)j"
            R"j("asset_ref":"civitai://128713/93211","size_bytes":2132625894,"min_vram_gb":4,)j"
            R"j("description":"Top SFW-gallery SD 1.5 checkpoint on Civitai. Versatile artistic + photorealistic style.",)j"
            "\"license\":\"DreamShaper \xC2\xB7 creator-declared\",\"civitai_model_id\":4384,\"category_arch\":\"sd15\"}");
  EXPECT_NE(json::to_compact(entries[1]).find(R"("family":"stable_diffusion_xl")"), std::string::npos);
  // The Pony entry has its own category_arch, "pony", but shares the SDXL family.
  EXPECT_NE(json::to_compact(entries[2]).find(R"("family":"stable_diffusion_xl")"), std::string::npos);
  EXPECT_NE(json::to_compact(entries[3]).find("Illustrious-XL \xE2\x80\x94 anime"), std::string::npos);
  const std::string flux = json::to_compact(entries[4]);
  EXPECT_NE(flux.find(R"("family":"flux","asset_ref":"civitai://691639/639902","size_bytes":17078891958,"min_vram_gb":16,)"),
            std::string::npos);
  // A missing license is written as null, while the other three keys vanish. Ending in
  // "license":null} proves both, because those keys would come after it.
  auto no_license = entries[0];
  no_license.license.reset();
  no_license.thumbnail_url.reset();
  no_license.civitai_model_id.reset();
  no_license.category_arch.reset();
  EXPECT_TRUE(json::to_compact(no_license).ends_with(R"("license":null})"));
}
