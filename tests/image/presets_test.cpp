#include <gtest/gtest.h>

#include "image/family_defaults.hpp"
#include "image/family_presets.hpp"
#include "image/image_test_home.hpp"
#include "image/model_selection.hpp"
#include "image/presets.hpp"
#include "image/sidecar.hpp"
#include "storage/json.hpp"

namespace json = quorva::storage::json;
namespace presets = quorva::image::presets;
namespace fp = quorva::image::family_presets;
namespace sc = quorva::image::sidecar;
using quorva::image::family_defaults::detect_image_family;
using quorva::image::family_defaults::ImageFamily;
using quorva::image::format::ImageModelKind;
using quorva::image::state::ImageGenerationDefaults;
using quorva::image::state::ImageGenerationRequest;
using quorva::image::ImageBackendError;
using quorva::testing::ImageHome;

namespace {

ImageGenerationRequest request(const char* text) {
  auto r = json::from_text<ImageGenerationRequest>(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : ImageGenerationRequest{};
}

// Selects the model by id and runs the whole chain on the request.
ImageGenerationRequest complete(const ImageHome& h, const std::string& model_id, ImageGenerationRequest r) {
  r.model_id = model_id;
  auto selected = presets::select_model_with_active(h.paths(), r, std::nullopt);
  EXPECT_TRUE(selected) << model_id;
  if (!selected) return r;
  return presets::complete_request(std::move(r), *selected);
}

sc::CivitaiSidecar catalog(std::optional<std::string> base, sc::CivitaiRecommended rec = {}) {
  return sc::CivitaiSidecar{2, 1, std::move(base), std::nullopt, std::move(rec)};
}

}  // namespace

TEST(DetectImageFamily, NeedlesInOrderThenKind) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    ImageModelKind kind;
    ImageFamily want;
  };
  const Case cases[] = {
      {"sdxl-turbo.safetensors", std::nullopt, ImageModelKind::StableDiffusionXl, ImageFamily::SdxlTurbo},
      {"x", "SDXL-Lightning", ImageModelKind::StableDiffusionXl, ImageFamily::SdxlLightning},
      {"flux-pony.safetensors", std::nullopt, ImageModelKind::Flux, ImageFamily::FluxDev},
      {"flux-pony.safetensors", std::nullopt, ImageModelKind::Other, ImageFamily::Pony},
      {"my_pony_mix", std::nullopt, ImageModelKind::StableDiffusionXl, ImageFamily::Pony},
      {"model", "Flux.1 S", ImageModelKind::Flux, ImageFamily::FluxSchnell},
      {"model", "NoobAI", ImageModelKind::StableDiffusionXl, ImageFamily::Illustrious},
      {"sd3_medium", std::nullopt, ImageModelKind::StableDiffusion, ImageFamily::Sd3},
      {"lumina-next", std::nullopt, ImageModelKind::Other, ImageFamily::Lumina},
      {"model", std::nullopt, ImageModelKind::StableDiffusion, ImageFamily::Sd15},
      {"model", std::nullopt, ImageModelKind::StableDiffusionXl, ImageFamily::Sdxl},
      {"model", std::nullopt, ImageModelKind::Flux, ImageFamily::FluxDev},
      {"dreamshaper_8", std::nullopt, ImageModelKind::Other, ImageFamily::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_image_family(c.name, c.base, c.kind), c.want) << c.name << " " << c.base.value_or("");
}

TEST(CanonicalSamplerNames, OnlyNamesTheRunnerAccepts) {
  EXPECT_EQ(presets::canonical_sampler("DPM++ 2M"), "dpm++2m");
  EXPECT_EQ(presets::canonical_sampler(" Euler a "), "euler_a");
  EXPECT_EQ(presets::canonical_sampler("euler_a"), "euler_a");
  EXPECT_EQ(presets::canonical_sampler("LCM"), "lcm");
  EXPECT_FALSE(presets::canonical_sampler("DPM++ 2M Karras"));
  EXPECT_FALSE(presets::canonical_sampler("DDIM"));
  EXPECT_EQ(presets::canonical_scheduler("Karras"), "karras");
  EXPECT_EQ(presets::canonical_scheduler("Simple"), "simple");
  EXPECT_FALSE(presets::canonical_scheduler("Normal"));
}

TEST(PresetChain, FamilyPresetsOnBlankAndExplicitRequests) {
  ImageHome h;
  h.model("sd15_base.safetensors");
  h.model("sdxl-turbo.safetensors");
  h.model("juggernautXL.safetensors");
  h.model("flux1-dev-fp8.safetensors");
  h.model("dreamshaper_8.safetensors");

  auto sd = complete(h, "sd15_base", request(R"({"prompt":"p"})"));
  EXPECT_EQ(std::tie(sd.width, sd.height, sd.steps, sd.cfg_scale), std::make_tuple(512u, 512u, 20u, 7.0F));
  EXPECT_EQ(sd.sampler, "euler_a");
  EXPECT_EQ(sd.scheduler, "default");
  EXPECT_EQ(sd.negative_prompt, std::string(fp::kSdNegative));

  EXPECT_EQ(complete(h, "sdxl-turbo", request(R"({"prompt":"p","width":1024})")).width, 1024u);
  EXPECT_EQ(complete(h, "sdxl-turbo", request(R"({"prompt":"p"})")).width, 512u);
  EXPECT_EQ(complete(h, "juggernautXL", request(R"({"prompt":"p","steps":40})")).steps, 40u);

  auto narrow = request(R"({"prompt":"p"})");
  narrow.width = 768;  // not explicit, not at the base default
  EXPECT_EQ(complete(h, "flux1-dev-fp8", narrow).width, 1024u);  // force_preset
  EXPECT_EQ(complete(h, "juggernautXL", narrow).width, 768u);

  const auto flux = complete(h, "flux1-dev-fp8", request(R"({"prompt":"p","negative_prompt":""})"));
  EXPECT_EQ(std::tie(flux.width, flux.height, flux.steps, flux.cfg_scale), std::make_tuple(1024u, 1024u, 28u, 1.0F));
  EXPECT_EQ(flux.sampler, "euler");
  EXPECT_EQ(flux.scheduler, "simple");
  EXPECT_EQ(flux.negative_prompt, "");  // explicit: kept
  EXPECT_FALSE(complete(h, "flux1-dev-fp8", request(R"({"prompt":"p"})")).negative_prompt);

  const auto other = complete(h, "dreamshaper_8", request(R"({"prompt":"p"})"));
  EXPECT_EQ(std::tie(other.width, other.steps, other.cfg_scale), std::make_tuple(1024u, 28u, 4.5F));
  EXPECT_FALSE(other.sampler);
}

TEST(PresetChain, RecommendationsUserDefaultsAndClamp) {
  ImageHome h;
  const auto flux = h.model("flux1-dev.safetensors");
  const auto sdxl = h.model("sdxl_base.safetensors");
  const auto sd = h.model("sd15.safetensors");

  sc::CivitaiRecommended rec;
  rec.width = 832;
  rec.negative_prompt = "rec negative";
  rec.sampler = "DPM++ 2M";
  rec.scheduler = "Karras";
  rec.cfg_scale = 3.0F;
  ASSERT_TRUE(sc::write_civitai_sidecar(flux, catalog("Flux.1 D", rec)));
  auto r = complete(h, "flux1-dev", request(R"({"prompt":"p","cfg_scale":2.0})"));
  EXPECT_EQ(r.width, 832u);  // a recommended value survives force_preset
  EXPECT_TRUE(r.recommended.width);
  EXPECT_EQ(r.height, 1024u);
  EXPECT_EQ(r.negative_prompt, "rec negative");
  EXPECT_EQ(r.sampler, "dpm++2m");
  EXPECT_EQ(r.scheduler, "karras");
  EXPECT_EQ(r.cfg_scale, 2.0F);  // explicit beats the recommendation
  EXPECT_FALSE(r.recommended.cfg_scale);

  // Display spellings that name no runner sampler are skipped, leaving the preset's.
  sc::CivitaiRecommended unmapped;
  unmapped.sampler = "DPM++ 2M Karras";
  unmapped.scheduler = "Normal";
  ASSERT_TRUE(sc::write_civitai_sidecar(sdxl, catalog("SDXL 1.0", unmapped)));
  r = complete(h, "sdxl_base", request(R"({"prompt":"p"})"));
  EXPECT_FALSE(r.recommended.sampler);
  EXPECT_FALSE(r.recommended.scheduler);
  EXPECT_EQ(r.sampler, "dpm++2m");
  EXPECT_EQ(r.scheduler, "karras");

  // Saved defaults win over the preset; without a negative prompt they remove the preset's; SD 1.x clamps.
  ASSERT_TRUE(sc::write_user_defaults(h.paths(), "sd15", ImageGenerationDefaults{768, 640, 12, 5.0F, "heun", "ays", {}}));
  r = complete(h, "sd15", request(R"({"prompt":"p"})"));
  EXPECT_EQ(std::tie(r.width, r.height, r.steps, r.cfg_scale), std::make_tuple(512u, 512u, 12u, 5.0F));
  EXPECT_EQ(r.sampler, "heun");
  EXPECT_FALSE(r.negative_prompt);
  r = complete(h, "sd15", request(R"({"prompt":"p","steps":3,"negative_prompt":"mine"})"));
  EXPECT_EQ(r.steps, 3u);
  EXPECT_EQ(r.negative_prompt, "mine");

  const auto selected = presets::select_model_with_active(h.paths(), request(R"({"prompt":"p","model_id":"sd15"})"), {});
  ASSERT_TRUE(selected);
  EXPECT_EQ(presets::defaults_for_selected_model(*selected),
            (ImageGenerationDefaults{512, 512, 12, 5.0F, "heun", "ays", {}}));
}

TEST(PresetChain, UndecodableFileNameUsesLabelAndKind) {
  ImageHome h;
  const auto model = h.model("\xff\xfe.safetensors");
  presets::SelectedModel m{"x", model, std::string("Pony"), ImageModelKind::StableDiffusionXl};
  const auto r = fp::apply_family_preset(request(R"({"prompt":"p"})"), m);
  EXPECT_EQ(r.steps, 30u);  // the Pony row
}

TEST(ModelSelection, Rules) {
  ImageHome h;
  const auto blank = request(R"({"prompt":"p"})");
  EXPECT_EQ(presets::select_model_with_active(h.paths(), blank, std::nullopt).error().kind(),
            ImageBackendError::Kind::ModelNotFound);
  EXPECT_EQ(presets::active_generation_defaults(h.paths(), std::nullopt), quorva::image::state::base_generation_defaults());

  const auto one = h.model("only.ckpt");
  auto picked = presets::select_model_with_active(h.paths(), blank, std::nullopt);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->path, one);
  picked = presets::select_model_with_active(h.paths(), blank, std::string("stale"));
  ASSERT_TRUE(picked);  // a stale active id with one model installed
  EXPECT_EQ(picked->id, "only");
  EXPECT_FALSE(presets::select_model_with_active(h.paths(), request(R"({"prompt":"p","model_id":"ghost"})"), "only"));

  h.model("second.safetensors");
  EXPECT_FALSE(presets::select_model_with_active(h.paths(), blank, std::string("stale")));
  EXPECT_FALSE(presets::select_model_with_active(h.paths(), blank, std::nullopt));
  picked = presets::select_model_with_active(h.paths(), blank, std::string("second.safetensors"));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, "second");
  picked = presets::select_model_with_active(h.paths(), request(R"({"prompt":"p","model_id":"only.ckpt"})"), "second");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, "only");
}
