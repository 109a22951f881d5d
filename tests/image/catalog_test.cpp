/*
 * Exercises the image catalog against a temporary image home. Each test puts model and LoRA files
 * and their sidecars on disk through ImageHome, builds settings that point at those folders, then
 * checks what the catalog functions list, accept, prune or normalize. The disk is the shared state
 * between steps, so sidecars and user defaults have to be written before the call that should see
 * them. An id is the file name without its extension, and lists come back in id order, which the
 * tests use when they index into a result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/catalog.hpp"
#include "image/compatibility.hpp"
#include "image/image_test_home.hpp"
#include "image/lora_meta.hpp"
#include "image/model_selection.hpp"
#include "image/presets.hpp"
#include "image/sidecar.hpp"
#include "storage/json.hpp"

namespace fs = std::filesystem;
namespace json = quorva::storage::json;
namespace catalog = quorva::image::catalog;
namespace sc = quorva::image::sidecar;
namespace lm = quorva::image::lora_meta;
using quorva::config::DesktopSettings;
using quorva::config::ImageLoraBinding;
using quorva::image::ImageBackendError;
using quorva::image::compatibility::loras_compatible_with;
using quorva::image::format::ImageModelKind;
using quorva::image::state::ImageGenerationDefaults;
using quorva::image::state::ImageGenerationRequest;
using quorva::testing::ImageHome;
using Kind = ImageBackendError::Kind;

namespace {

// Only the download paths are set, so a test that needs an active model or active LoRAs has to add
// them to the returned copy.
DesktopSettings settings_of(const ImageHome& h) {
  DesktopSettings s;
  s.download_paths = h.paths();
  return s;
}

// Keeps the order of the list, so an ElementsAre check on the result also checks the sorting or
// the input order. Works for listed models, listed LoRAs and bindings alike, since each has an id.
std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

}  // namespace

TEST(ListImageModels, WithoutAndWithCatalogData) {
  ImageHome h;
  h.model("dreamshaper_8.safetensors", 2048);
  const auto jug = h.model("juggernaut.safetensors");
  const auto zero = h.model("zero.gguf");
  // The version id comes first and the model id second: 11 ends up in civitai_version_id and 22 in
  // civitai_model_id.
  sc::CivitaiSidecar meta{11, 22, "SDXL 1.0", "Juggernaut XL", {}};
  meta.recommended.width = 832;
  meta.recommended.height = 1216;
  // A prompt of nothing but spaces counts as not given, so the listed model has no recommended
  // negative prompt at all.
  meta.recommended.negative_prompt = "  ";
  ASSERT_TRUE(sc::write_civitai_sidecar(jug, meta));
  // Model id 0 and blank labels are read as absent. The version id 7 still comes through, and the
  // name falls back to the id "zero".
  ASSERT_TRUE(sc::write_civitai_sidecar(zero, {7, 0, " ", " ", {}}));
  // User defaults are stored under the id, not the file name. They win over the sidecar's
  // recommendation: the effective size is 896x896, although the sidecar recommends 832x1216.
  ASSERT_TRUE(sc::write_user_defaults(h.paths(), "juggernaut", ImageGenerationDefaults{896, 896, 30, 6.0F, "euler", "karras", {}}));

  auto s = settings_of(h);
  // The active id may carry the extension here and still marks "juggernaut" as active. Request
  // validation is stricter and refuses such an id.
  s.active_image_model_id = "juggernaut.safetensors";
  const auto models = catalog::list_image_models(s);
  // ASSERT rather than EXPECT, because the checks below index models[0] to models[2].
  ASSERT_THAT(ids(models), ::testing::ElementsAre("dreamshaper_8", "juggernaut", "zero"));

  const auto& plain = models[0];
  EXPECT_EQ(plain.name, "dreamshaper_8");
  EXPECT_EQ(plain.kind, ImageModelKind::Other);
  EXPECT_EQ(plain.size_bytes, 2048u);
  EXPECT_FALSE(plain.active);
  EXPECT_EQ(plain.effective_defaults, quorva::image::state::base_generation_defaults());
  // Compares the whole text, which fixes the key order and shows that absent optional values leave
  // no key behind: nothing about a base model, recommendations or catalog ids is written for a
  // model without a sidecar.
  EXPECT_EQ(json::to_compact(plain),
            R"({"id":"dreamshaper_8","name":"dreamshaper_8","kind":"other","format":"safetensors","size_bytes":2048,)"
            R"("active":false,"effective_defaults":{"width":1024,"height":1024,"steps":28,"cfg_scale":4.5,)"
            R"("sampler":"euler_a","scheduler":"default"},"requires_flux_companions":false})");

  const auto& j = models[1];
  EXPECT_TRUE(j.active);
  EXPECT_EQ(j.name, "Juggernaut XL");
  EXPECT_EQ(j.kind, ImageModelKind::StableDiffusionXl);
  EXPECT_EQ(j.base_model, "SDXL 1.0");
  EXPECT_EQ(j.recommended_width, 832u);
  EXPECT_EQ(j.recommended_height, 1216u);
  EXPECT_FALSE(j.recommended_negative_prompt);
  EXPECT_EQ(j.civitai_model_id, 22u);
  EXPECT_EQ(j.civitai_version_id, 11u);
  ASSERT_TRUE(j.user_defaults);
  EXPECT_EQ(j.effective_defaults, *j.user_defaults);

  const auto& z = models[2];
  EXPECT_FALSE(z.civitai_model_id);
  EXPECT_EQ(z.civitai_version_id, 7u);
  EXPECT_FALSE(z.base_model);
  EXPECT_EQ(z.name, "zero");
}

TEST(ListImageModels, LeavesOutFluxCompanionsAndVaeFiles) {
  ImageHome h;
  // The VAE names cover three extensions and both letter cases, so "x.VAE.pt" is left out just as
  // "y.vae.ckpt" is. The Flux model itself stays and is flagged as needing the companions that
  // were left out.
  for (const char* f : {"ae.safetensors", "clip_l.safetensors", "t5xxl_fp8_e4m3fn.safetensors", "model.vae.safetensors",
                        "x.VAE.pt", "y.vae.ckpt", "flux1-dev-q8.gguf"})
    h.model(f);
  const auto models = catalog::list_image_models(settings_of(h));
  ASSERT_THAT(ids(models), ::testing::ElementsAre("flux1-dev-q8"));
  EXPECT_TRUE(models[0].requires_flux_companions);
  EXPECT_EQ(models[0].kind, ImageModelKind::Flux);
  // With the companions left out the only model is selectable without an active id.
  EXPECT_TRUE(quorva::image::presets::select_model_with_active(h.paths(), ImageGenerationRequest{}, std::nullopt));
}

TEST(ListImageModels, DownloadFolderSettingIsListed) {
  ImageHome h;
  h.model("in-default.safetensors");
  auto s = settings_of(h);
  // Points the listing at a folder other than the one the first file went into. The listing
  // follows the setting alone and does not merge in the default folder.
  s.download_paths.image = h.home().home() / "elsewhere";
  ImageHome::put(s.download_paths.image / "downloaded.safetensors");
  EXPECT_THAT(ids(catalog::list_image_models(s)), ::testing::ElementsAre("downloaded"));
  // The folder was changed, nothing was moved: the old file stays where it was.
  EXPECT_TRUE(fs::exists(h.models() / "in-default.safetensors"));
}

TEST(ListLoras, SidecarVariantsAndActiveBindings) {
  ImageHome h;
  const auto a = h.lora("a.safetensors", 100);
  h.lora("b.pt");
  const auto c = h.lora("c.bin");
  h.lora("d.ckpt");  // not a LoRA extension
  ASSERT_TRUE(sc::write_civitai_sidecar(a, {1, 2, "Pony", {}, {}}));
  lm::LoraSidecar meta;
  meta.model_name = "Style A";
  // Blank trigger words are dropped, but the kept ones are not trimmed: " tw1" and "tw2 " come
  // back with their spaces.
  meta.trigger_words = {" tw1", "  ", "tw2 "};
  // The description is trimmed before it is measured. With its four spaces it has 324 characters,
  // after trimming exactly 320, so the excerpt is the full text with no ellipsis.
  meta.description = "  " + std::string(320, 'x') + "  ";
  ASSERT_TRUE(lm::write_lora_sidecar(a, meta));
  meta = {};
  meta.model_name = " ";
  // One character past the limit: the excerpt keeps the first 320 and adds an ellipsis. The last
  // character takes two bytes, so a cut inside it would leave broken UTF-8. The blank model name
  // above makes the listed name fall back to the id "c".
  meta.description = std::string(320, 'y') + "\xC3\xA9";  // 321 characters
  ASSERT_TRUE(lm::write_lora_sidecar(c, meta));

  auto s = settings_of(h);
  // The first binding of a repeated id wins, so "c" gets 0.5 and not 0.9. Ids are compared with
  // letter case, so "A" does not activate "a", which stays inactive at the default weight 1.0.
  s.active_loras = {{"c", 0.5F}, {"c", 0.9F}, {"A", 2.0F}};
  const auto loras = catalog::list_loras(s);
  ASSERT_THAT(ids(loras), ::testing::ElementsAre("a", "b", "c"));

  EXPECT_EQ(loras[0].name, "Style A");
  EXPECT_EQ(loras[0].base_model, "Pony");
  EXPECT_THAT(loras[0].trigger_words, ::testing::ElementsAre(" tw1", "tw2 "));
  EXPECT_EQ(loras[0].description_excerpt, std::string(320, 'x'));
  EXPECT_FALSE(loras[0].active);
  EXPECT_EQ(loras[0].weight, 1.0F);

  EXPECT_EQ(json::to_compact(loras[1]), R"({"id":"b","name":"b","format":"pt","size_bytes":16,"active":false,"weight":1.0})");

  EXPECT_EQ(loras[2].name, "c");
  EXPECT_EQ(loras[2].description_excerpt, std::string(320, 'y') + "\u2026");
  EXPECT_TRUE(loras[2].active);
  EXPECT_EQ(loras[2].weight, 0.5F);
}

TEST(ValidateGenerationRequest, ChecksInOrder) {
  ImageHome h;
  h.model("m.safetensors");
  h.lora("l.safetensors");
  const auto s = settings_of(h);
  // Returns nothing for an accepted request and the error kind for a refused one, so a table row
  // can state either outcome in one value.
  const auto check = [&](const std::string& text) -> std::optional<Kind> {
    auto r = json::from_text<ImageGenerationRequest>(text);
    EXPECT_TRUE(r) << text;
    auto v = catalog::validate_generation_request(s, *r);
    if (v) return std::nullopt;
    return v.error().kind();
  };
  // Each entry names the installed LoRA at its default weight, so neither a missing file nor a
  // weight out of range can be the cause of the refusal.
  const std::string nine_loras = R"([{"id":"l"},{"id":"l"},{"id":"l"},{"id":"l"},{"id":"l"},{"id":"l"},{"id":"l"},{"id":"l"},{"id":"l"}])";
  struct Case {
    std::string text;
    std::optional<Kind> want;
  };
  // Where a row breaks two rules, the kind shows which check ran first. Input limits come before
  // lookups: a missing LoRA with weight 5 is InvalidInput. The model is looked up before the
  // LoRAs: "ghost" with "missing" is ModelNotFound. Prompt length is taken after trimming, so 8000
  // letters between two spaces pass and 8001 letters do not. Width 1004 is refused as 125.5 x 8;
  // 248 is 31 x 8 but too small, and height 2056 is 257 x 8 but too large.
  const Case cases[] = {
      {R"({"prompt":"p","model_id":"m","loras":[{"id":"l","weight":-4.0}]})", std::nullopt},
      {R"({"prompt":"   "})", Kind::InvalidInput},
      {R"({"prompt":")" + std::string(8001, 'a') + "\"}", Kind::InvalidInput},
      {R"({"prompt":" )" + std::string(8000, 'a') + " \"}", std::nullopt},
      {R"({"prompt":"p","negative_prompt":")" + std::string(8001, 'a') + "\"}", Kind::InvalidInput},
      {R"({"prompt":"p","width":1004})", Kind::InvalidInput},
      {R"({"prompt":"p","width":1000})", std::nullopt},  // 125 x 8
      {R"({"prompt":"p","height":2056})", Kind::InvalidInput},
      {R"({"prompt":"p","width":248})", Kind::InvalidInput},
      {R"({"prompt":"p","steps":0})", Kind::InvalidInput},
      {R"({"prompt":"p","steps":151})", Kind::InvalidInput},
      {R"({"prompt":"p","cfg_scale":30.5})", Kind::InvalidInput},
      {R"({"prompt":"p","cfg_scale":-0.1})", Kind::InvalidInput},
      {R"({"prompt":"p","loras":)" + nine_loras + "}", Kind::InvalidInput},
      {R"({"prompt":"p","loras":[{"id":"l","weight":-4.5}]})", Kind::InvalidInput},
      {R"({"prompt":"p","model_id":"ghost","loras":[{"id":"missing"}]})", Kind::ModelNotFound},
      {R"({"prompt":"p","model_id":"m.safetensors"})", Kind::ModelNotFound},  // no extension tolerance
      {R"({"prompt":"p","loras":[{"id":"l","weight":5},{"id":"missing"}]})", Kind::InvalidInput},
      {R"({"prompt":"p","loras":[{"id":"missing","weight":5}]})", Kind::InvalidInput},
      {R"({"prompt":"p","loras":[{"id":"l"},{"id":"missing"}]})", Kind::LoraNotFound},
  };
  // Cuts the request text, since some rows hold prompts of about 8000 letters that would flood a
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.want) << c.text.substr(0, 120);
  // JSON has no NaN, so this request is built directly. NaN compares false with both bounds, so a
  // range check that only asks "below the minimum or above the maximum" would let it through.
  auto nan = ImageGenerationRequest{};
  nan.prompt = "p";
  nan.cfg_scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(catalog::validate_generation_request(s, nan));
}

TEST(Compatibility, Table) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> lora;
    bool ok;
  };
  // Compatibility has a direction: an SDXL 1.0 model takes a Pony LoRA, a Pony model does not take
  // an SDXL 1.0 LoRA. Labels are trimmed but keep their letter case, so "sd 1.5" does not fit "SD
  // 1.5". A missing label on either side, a blank LoRA label or the model label "Mystery" rules
  // nothing out.
  const Case cases[] = {
      {"SDXL 1.0", "Pony", true},        {"Pony", "SDXL 1.0", false},     {" Pony ", "Pony", true},
      {"Illustrious", "SDXL 1.0", true}, {"Illustrious", "Pony", false},  {"SDXL Turbo", "Illustrious", false},
      {"Flux.1 S", "Flux.1 D", true},    {"Flux.1 D", "SD 1.5", false},   {"SD 1.5", "sd 1.5", false},
      {"SD 3", "SD 3", true},            {"Mystery", "SD 1.5", true},     {std::nullopt, "Pony", true},
      {"Pony", std::nullopt, true},      {"Pony", "  ", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loras_compatible_with(c.model, c.lora), c.ok) << c.model.value_or("-") << " / " << c.lora.value_or("-");
}

TEST(PruneActiveLoras, KeepsWhatFitsAndWhatIsUnknown) {
  ImageHome h;
  ASSERT_TRUE(sc::write_civitai_sidecar(h.model("pony.safetensors"), {1, 1, "Pony", {}, {}}));
  ASSERT_TRUE(sc::write_civitai_sidecar(h.lora("p.safetensors"), {1, 1, "Pony", {}, {}}));
  ASSERT_TRUE(sc::write_civitai_sidecar(h.lora("x.safetensors"), {1, 1, "SDXL 1.0", {}, {}}));
  h.lora("plain.safetensors");
  // For the Pony model only "x" is known to clash. "plain" has no sidecar and "gone" is not
  // installed, so nothing is known against them and both stay, in input order.
  const std::vector<ImageLoraBinding> in{{"x", 1}, {"p", 0.5F}, {"plain", 1}, {"gone", 1}};
  const auto s = settings_of(h);
  EXPECT_THAT(ids(catalog::prune_active_loras_for_model(s, in, std::string("pony"))),
              ::testing::ElementsAre("p", "plain", "gone"));
  // Without a model there is nothing to compare with, so the list comes back whole. The next call
  // shows the same for an id with its extension, which matches no model here.
  EXPECT_EQ(catalog::prune_active_loras_for_model(s, in, std::nullopt).size(), 4u);
  EXPECT_EQ(catalog::prune_active_loras_for_model(s, in, std::string("pony.safetensors")).size(), 4u);
  // Takes a base model label instead of a model id and filters installed LoRAs, so "gone" cannot
  // appear in this result.
  const auto filtered = quorva::image::compatibility::compatible_loras(catalog::list_loras(s), std::string("Pony"));
  EXPECT_THAT(ids(filtered), ::testing::ElementsAre("p", "plain"));
}

TEST(NormalizeUserDefaults, Table) {
  ImageHome h;
  h.model("sdxl_model.safetensors");
  ASSERT_TRUE(sc::write_civitai_sidecar(h.model("mystery.safetensors"), {1, 1, "SD 1.5", {}, {}}));
  const auto norm = [&](const char* id, ImageGenerationDefaults d) {
    return catalog::normalize_user_defaults_for_model(h.paths(), id, std::move(d));
  };
  // Out-of-range numbers are moved to a bound instead of refused: height 100 becomes 256, steps 0
  // become 1 and 45.0 becomes 30.0. Width 1021 goes to the nearest multiple of 8, which is 1024.
  // Sampler and scheduler names are trimmed or lowercased, and the blank negative prompt becomes
  // absent.
  auto r = norm("sdxl_model", {1021, 100, 0, 45.0F, " Euler_A ", "KARRAS", "  "});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ImageGenerationDefaults{1024, 256, 1, 30.0F, "euler_a", "karras", {}}));
  // The upper size bound depends on the model. This one is labelled SD 1.5 by its sidecar, so 1021
  // and 3000 both come down to 512, while the model above kept 1024.
  r = norm("mystery", {1021, 3000, 500, -1.0F, "lcm", "ays", " keep me "});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ImageGenerationDefaults{512, 512, 150, 0.0F, "lcm", "ays", "keep me"}));
  // Rounding goes to the nearest step in both directions: 257 is 32.1 x 8 and drops to 256, 2047
  // is 255.9 x 8 and rises to 2048.
  r = norm("sdxl_model", {257, 2047, 28, 7.0F, "euler", "default", {}});
  EXPECT_EQ(std::tie(r->width, r->height), std::make_tuple(256u, 2048u));

  // Values with no nearest valid one are refused: an unknown sampler, an unknown scheduler, and
  // infinity, which is not clamped to 30.
  EXPECT_EQ(norm("sdxl_model", {1024, 1024, 28, 7, "ddim", "default", {}}).error().kind(), Kind::InvalidInput);
  EXPECT_EQ(norm("sdxl_model", {1024, 1024, 28, 7, "euler", "simple", {}}).error().kind(), Kind::InvalidInput);
  EXPECT_EQ(norm("sdxl_model", {1024, 1024, 28, std::numeric_limits<float>::infinity(), "euler", "default", {}})
                .error()
                .kind(),
            Kind::InvalidInput);
  EXPECT_EQ(norm("ghost", {}).error().kind(), Kind::ModelNotFound);
}

TEST(ListLoras, BaseModelOfAnImageModelWithTheSameIdComesFirst) {
  ImageHome h;
  // Both this model and the LoRA "shared.safetensors" reduce to the id "shared", and the base
  // model lookup goes by id.
  const auto model = h.model("shared.ckpt");
  ASSERT_TRUE(sc::write_civitai_sidecar(h.lora("shared.safetensors"), {1, 1, "Pony", {}, {}}));
  ASSERT_TRUE(sc::write_civitai_sidecar(h.lora("own.pt"), {1, 1, "SD 1.5", {}, {}}));
  auto loras = catalog::list_loras(settings_of(h));
  ASSERT_EQ(loras.size(), 2u);
  EXPECT_EQ(loras[0].base_model, "SD 1.5");
  EXPECT_EQ(loras[1].base_model, "Pony");  // the model has no sidecar
  ASSERT_TRUE(sc::write_civitai_sidecar(model, {1, 1, "  ", {}, {}}));
  loras = catalog::list_loras(settings_of(h));
  EXPECT_FALSE(loras[1].base_model);  // the model's blank label; the LoRA's own is not consulted
  // The listing and the lookup by id have to give the same label, otherwise the list and a check
  // made by id could disagree about the same LoRA.
  for (const auto& l : loras) EXPECT_EQ(l.base_model, sc::read_base_model(h.paths(), l.id)) << l.id;
}
