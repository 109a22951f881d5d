/*
 * Checks the pure text rules that sort image models: which family a model belongs to, how
 * extensions are cut from names, when an id refers to a file, and which models count as Flux
 * UNET-only. A base-model label is consulted first where there is one, and the file name or id
 * serves as fallback. Most checks are tables of inputs and wanted results, so a new rule usually
 * means a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "image/flux_companions.hpp"
#include "image/format.hpp"

namespace format = quorva::image::format;
using format::ImageModelKind;
using K = ImageModelKind;

TEST(ImageModelKind, Texts) {
  EXPECT_EQ(format::to_string(K::StableDiffusion), "stable_diffusion");
  EXPECT_EQ(format::to_string(K::StableDiffusionXl), "stable_diffusion_xl");
  EXPECT_EQ(format::to_string(K::Flux), "flux");
  EXPECT_EQ(format::to_string(K::Other), "other");
}

// The label is trimmed and tried first. When it is absent, blank or gives no verdict, the name
// decides: "NoobAI" settles nothing, so "sd3_medium" yields StableDiffusion. In a name, "flux" in
// the middle is not enough, so "myFluxModel" stays Other.
TEST(ImageModelKind, InferredFromLabelThenName) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
    ImageModelKind want;
  };
  const Case cases[] = {
      {"my-flux1-dev-mix", "Pony", K::StableDiffusionXl},  // the label wins
      {"model", "  SDXL 1.0  ", K::StableDiffusionXl},
      {"model", "SD 1.5", K::StableDiffusion},
      {"model", "Illustrious", K::StableDiffusionXl},
      {"model", "Flux.1 D", K::Flux},
      {"model", "Flux.1 Kontext", K::Other},  // no verdict from the label, the name decides
      {"flux1-dev-kontext", "Flux.1 Kontext", K::Flux},
      {"sd3_medium", "SD 3", K::StableDiffusion},
      {"sd3_medium", "NoobAI", K::StableDiffusion},
      {"model", "", K::Other},
      {"model", "   ", K::Other},
      {"flux1-schnell-q4", std::nullopt, K::Flux},
      {"myFluxModel", std::nullopt, K::Other},
      {"JuggernautXL_v9", std::nullopt, K::StableDiffusionXl},
      {"dreamshaper_8", std::nullopt, K::Other},
      {"stable-diffusion-v1-5", std::nullopt, K::StableDiffusion},
      {"model", "Some XL thing", K::StableDiffusionXl},
      {"model", "Stable Diffusion 1.4", K::StableDiffusion},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format::infer_model_kind(c.name, c.label), c.want) << c.name << " / " << c.label.value_or("<none>");
}

// The function compares the whole text exactly as given. Callers must trim and lower-case first,
// since "Flux" and "flux.1 d " with its trailing space are both refused.
TEST(ImageModelKind, FluxLabelsAreWholeTexts) {
  EXPECT_TRUE(format::is_flux_base_model_label("flux.1 schnell"));
  EXPECT_TRUE(format::is_flux_base_model_label("flux"));
  EXPECT_FALSE(format::is_flux_base_model_label("flux.1 d "));
  EXPECT_FALSE(format::is_flux_base_model_label("flux.1 kontext"));
  EXPECT_FALSE(format::is_flux_base_model_label("Flux"));
}

TEST(StripExt, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cut is at the last dot, so "a.tar.gz" gives "a.tar", and leading folders go with it. A
  // leading dot starts a name and not an extension, a path ending in a slash comes back unchanged,
  // and a byte that is not valid UTF-8 passes through.
  const Case cases[] = {
      {"model.safetensors", "model"},       {"dir/photo.final.safetensors", "photo.final"},
      {"noext", "noext"},                   {"a.tar.gz", "a.tar"},
      {".hidden", ".hidden"},               {"", ""},
      {"dir/", "dir/"},                     {"x.", "x"},
      {"bad\xff.bin", "bad\xff.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::strip_ext(c.in), c.out) << c.in;
}

TEST(ImageModelIdMatches, Table) {
  EXPECT_TRUE(format::image_model_id_matches("model", "model.safetensors"));
  EXPECT_TRUE(format::image_model_id_matches("model.safetensors", "model.ckpt"));
  EXPECT_TRUE(format::image_model_id_matches("model", "model"));
  EXPECT_FALSE(format::image_model_id_matches("Model", "model"));
  EXPECT_FALSE(format::image_model_id_matches("model", "other.safetensors"));
  // Stripping both sides alone would compare "photo" with "photo.final" and fail, so the id must
  // also be tried with its own dot left in place.
  EXPECT_TRUE(format::image_model_id_matches("photo.final", "photo.final.safetensors"));
}

TEST(FluxUnetOnly, SizeLabelAndName) {
  using quorva::image::state::ImageModelInfo;
  const auto model = [](std::uint64_t size, std::optional<std::string> base, std::string id) {
    ImageModelInfo m;
    m.size_bytes = size;
    m.base_model = std::move(base);
    m.id = std::move(id);
    return m;
  };
  // 14 * 1024^3 bytes. The limit is exclusive: a model of exactly this size is refused and one
  // byte less is accepted.
  constexpr std::uint64_t k14GiB = 15032385536ULL;
  using quorva::image::flux_companions::is_flux_unet_only;
  EXPECT_FALSE(is_flux_unet_only(model(k14GiB, "Flux.1 D", "flux1-dev")));
  EXPECT_TRUE(is_flux_unet_only(model(k14GiB - 1, "Flux.1 D", "x")));
  EXPECT_FALSE(is_flux_unet_only(model(1000, "SDXL 1.0", "flux1-dev")));  // a label decides alone
  EXPECT_TRUE(is_flux_unet_only(model(1000, " \t", "Flux1-Dev-Q8")));    // blank label: the id decides
  EXPECT_TRUE(is_flux_unet_only(model(1000, std::nullopt, "flux1-schnell")));
  // As with the names above, "flux" inside the id does not count, while upper and lower case make
  // no difference.
  EXPECT_FALSE(is_flux_unet_only(model(1000, std::nullopt, "myfluxmodel")));
}
