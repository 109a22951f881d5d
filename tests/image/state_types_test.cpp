/*
 * Pins the JSON form of the image records: which keys are required, which may be null, which are
 * left out when unset, and the order and number format of the text. The request cases mostly go
 * from text to record, and one goes out and back again to show that nothing is lost. The other
 * cases write records and compare whole strings or fragments, so a key renamed or moved within the
 * compared text fails here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "image/state/types.hpp"
#include "storage/json.hpp"

namespace json = quorva::storage::json;
namespace st = quorva::image::state;
using st::ImageGenerationRequest;
using st::RequestFlags;

namespace {

// A failed read is recorded without stopping the test, and a default request is returned so that
// the caller has something to examine. Later checks may then fail as a consequence; the first
// message holds the input and the reader's error.
ImageGenerationRequest read_request(const char* text) {
  auto r = json::from_text<ImageGenerationRequest>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : ImageGenerationRequest{};
}

}  // namespace

TEST(ImageGenerationRequest, OnlyPromptTakesTheBaseDefaults) {
  const auto r = read_request(R"({"prompt":"a cat"})");
  EXPECT_EQ(r.prompt, "a cat");
  EXPECT_EQ(r.width, 1024u);
  EXPECT_EQ(r.height, 1024u);
  EXPECT_EQ(r.steps, 28u);
  EXPECT_EQ(r.cfg_scale, 4.5F);
  EXPECT_FALSE(r.seed);
  EXPECT_TRUE(r.loras.empty());
  EXPECT_EQ(r.explicit_, RequestFlags{});
  EXPECT_EQ(r.recommended, RequestFlags{});
}

TEST(ImageGenerationRequest, ExplicitFlagsFollowTheKeys) {
  // A width equal to the default is still explicit; a null negative prompt is explicit and absent.
  const auto r = read_request(R"({"prompt":"p","width":1024,"negative_prompt":null,"scheduler":"karras","other":1})");
  EXPECT_TRUE(r.explicit_.width);
  EXPECT_TRUE(r.explicit_.negative_prompt);
  EXPECT_FALSE(r.negative_prompt);
  EXPECT_TRUE(r.explicit_.scheduler);
  // Flags follow the keys one by one: the four fields not named in the text stay unflagged, and
  // the unknown key "other" is skipped without an error.
  EXPECT_FALSE(r.explicit_.height || r.explicit_.steps || r.explicit_.cfg_scale || r.explicit_.sampler);
  EXPECT_EQ(r.scheduler, "karras");
}

// Fields with a default value may be left out but not set to null, while optional fields take null
// as absent. Numbers are checked in two ways: 2.5 is the wrong type for steps, whereas -1 is a
// whole number outside the range of width and so an invalid value.
TEST(ImageGenerationRequest, NullAndTypeRules) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"prompt":"p","steps":null})", "invalid type: null"},
      {R"({"prompt":"p","width":null})", "invalid type: null"},
      {R"({"prompt":"p","cfg_scale":null})", "invalid type: null"},
      {R"({"prompt":"p","loras":null})", "invalid type: null"},
      {R"({"prompt":null})", "invalid type: null"},
      {R"({"width":512})", "missing field `prompt`"},
      {R"({"prompt":"p","steps":2.5})", "invalid type: floating point"},
      {R"({"prompt":"p","width":-1})", "invalid value"},
      {R"({"prompt":"p","loras":[{"weight":0.5}]})", "missing field `id`"},
      {R"({"prompt":"p","prompt":"q"})", "duplicate field `prompt`"},
      {R"("p")", "invalid type"},
      {R"({"prompt":"p","seed":null,"sampler":null,"model_id":null,"face_anchor_weight":null})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<ImageGenerationRequest>(c.text);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().message;
    }
  }
}

TEST(ImageGenerationRequest, LoraWeightDefaultsToOne) {
  const auto r = read_request(R"({"prompt":"p","loras":[{"id":"a"},{"id":"b","weight":-0.5,"x":1}]})");
  ASSERT_EQ(r.loras.size(), 2u);
  EXPECT_EQ(r.loras[0].weight, 1.0F);
  EXPECT_EQ(r.loras[1].weight, -0.5F);
}

// An array is read by position, in the order in which the written form lists its keys: index 2 is
// model_id, 7 to 9 are width, height and steps, and 11 is the seed. It may end early. No key was
// seen, so not even the width of 512 is marked explicit.
TEST(ImageGenerationRequest, PositionalFormHasNoExplicitFlags) {
  const auto r = read_request(R"(["p",null,"m",null,null,null,null,512,768,20,7.0,42])");
  EXPECT_EQ(r.model_id, "m");
  EXPECT_EQ(r.width, 512u);
  EXPECT_EQ(r.height, 768u);
  EXPECT_EQ(r.steps, 20u);
  EXPECT_EQ(r.seed, 42);
  EXPECT_EQ(r.explicit_, RequestFlags{});
}

// Unlike the generation defaults, a request writes its unset optional fields as null, so every
// wire key appears. Neither flag set is written.
TEST(ImageGenerationRequest, WireFormRoundTrips) {
  ImageGenerationRequest r;
  r.prompt = "p";
  r.model_id = "m";
  r.seed = -5;
  r.cfg_scale = 0.7F;
  r.loras = {{"l", 0.25F}};
  r.pm_style_strength = 20;
  r.face_anchor_weight = 0.8F;
  // 0.7F has to come out as 0.7, not as the longer decimal expansion of the stored float, and
  // still read back to the same value.
  const std::string text = json::to_compact(r);
  EXPECT_EQ(text,
            R"({"prompt":"p","negative_prompt":null,"model_id":"m","vae_id":null,"clip_l_id":null,"t5xxl_id":null,)"
            R"("diffusion_model_id":null,"width":1024,"height":1024,"steps":28,"cfg_scale":0.7,"seed":-5,)"
            R"("sampler":null,"scheduler":null,"loras":[{"id":"l","weight":0.25}],"purpose":null,)"
            R"("reference_image_b64":null,"pm_style_strength":20,"face_ref_b64":null,"face_ref_blob_sha":null,)"
            R"("face_anchor_weight":0.8})");
  auto back = json::from_text<ImageGenerationRequest>(text);
  ASSERT_TRUE(back);
  // Flags set by reading would make the two records differ, since r was filled in by hand and has
  // none.
  back->explicit_ = {};  // every key was in the text
  EXPECT_EQ(*back, r);
}

TEST(ImageGenerationDefaults, RoundTripAndRequiredKeys) {
  st::ImageGenerationDefaults d{768, 512, 30, 6.5F, "dpm++2m", "karras", "ugly"};
  const auto pretty = json::to_pretty(d);
  EXPECT_EQ(pretty,
            "{\n  \"width\": 768,\n  \"height\": 512,\n  \"steps\": 30,\n  \"cfg_scale\": 6.5,\n  \"sampler\": "
            "\"dpm++2m\",\n  \"scheduler\": \"karras\",\n  \"negative_prompt\": \"ugly\"\n}");
  EXPECT_EQ(json::from_text<st::ImageGenerationDefaults>(pretty).value(), d);
  // An unset negative prompt drops its key altogether instead of writing null.
  d.negative_prompt.reset();
  EXPECT_EQ(json::to_compact(d),
            R"({"width":768,"height":512,"steps":30,"cfg_scale":6.5,"sampler":"dpm++2m","scheduler":"karras"})");

  // The scheduler has no fallback when read, so its absence is an error. In the text after this
  // one, null reads as no negative prompt and the whole number 1 is accepted for cfg_scale.
  auto no_scheduler = json::from_text<st::ImageGenerationDefaults>(
      R"({"width":1,"height":1,"steps":1,"cfg_scale":1,"sampler":"euler"})");
  ASSERT_FALSE(no_scheduler);
  EXPECT_NE(no_scheduler.error().message.find("missing field `scheduler`"), std::string::npos);
  auto null_negative = json::from_text<st::ImageGenerationDefaults>(
      R"({"width":1,"height":1,"steps":1,"cfg_scale":1,"sampler":"e","scheduler":"s","negative_prompt":null,"x":[]})");
  ASSERT_TRUE(null_negative);
  EXPECT_FALSE(null_negative->negative_prompt);
  EXPECT_EQ(st::base_generation_defaults(), (st::ImageGenerationDefaults{1024, 1024, 28, 4.5F, "euler_a", "default", {}}));
}

TEST(ImageRecords, OmissionRules) {
  st::ImageModelInfo m;
  m.id = "m";
  m.name = "m";
  m.format = "safetensors";
  m.size_bytes = 3;
  m.effective_defaults = st::base_generation_defaults();
  EXPECT_EQ(json::to_compact(m),
            R"({"id":"m","name":"m","kind":"other","format":"safetensors","size_bytes":3,"active":false,)"
            R"("effective_defaults":{"width":1024,"height":1024,"steps":28,"cfg_scale":4.5,"sampler":"euler_a",)"
            R"("scheduler":"default"},"requires_flux_companions":false})");
  // Assigned in the opposite order to the one expected below: the record fixes the written order,
  // not the assignments.
  m.civitai_version_id = 7;
  m.recommended_width = 832;
  EXPECT_NE(json::to_compact(m).find(R"("active":false,"recommended_width":832,"civitai_version_id":7,)"),
            std::string::npos);

  st::LoraInfo l{"l", "l", "pt", 9, {}, {}, true, 0.5F, {}, {}};
  EXPECT_EQ(json::to_compact(l), R"({"id":"l","name":"l","format":"pt","size_bytes":9,"active":true,"weight":0.5})");
  l.trigger_words = {"tw"};
  // JSON has no number for NaN, so the weight is written as null instead of producing text that
  // can't be parsed.
  l.weight = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(json::to_compact(l),
            R"({"id":"l","name":"l","format":"pt","size_bytes":9,"active":true,"weight":null,"trigger_words":["tw"]})");

  // This record keeps an unset path as null, where the two above leave unset fields out.
  st::ImageRunnerStatus runner;
  runner.source = "leejet/stable-diffusion.cpp";
  EXPECT_EQ(json::to_compact(runner),
            R"({"installed":false,"path":null,"source":"leejet/stable-diffusion.cpp","image_model_warm":false,)"
            R"("image_warm_state":"idle"})");
}

TEST(ImageRecords, CapabilitiesAndLimits) {
  st::ImageBackendCapabilities caps;
  caps.model_kinds = {st::ImageModelKind::Flux};
  caps.samplers = {"euler"};
  // The "extended" key is absent until it is set, and whole-number floats in the limits keep their
  // decimal point, as in 0.0 and 30.0.
  const std::string no_extended = json::to_compact(caps);
  EXPECT_EQ(no_extended.find("extended"), std::string::npos);
  EXPECT_NE(no_extended.find(
                R"("limits":{"min_width":256,"max_width":2048,"width_multiple":8,"min_height":256,"max_height":2048,)"
                R"("height_multiple":8,"min_steps":1,"max_steps":150,"min_cfg_scale":0.0,"max_cfg_scale":30.0,)"
                R"("max_loras":8,"min_lora_weight":-4.0,"max_lora_weight":4.0,"max_prompt_chars":8000})"),
            std::string::npos)
      << no_extended;
  EXPECT_TRUE(no_extended.starts_with(R"({"engine_available":false,"model_kinds":["flux"],"supports_lora":true,)"));
  caps.extended = st::ImageGenExtendedCapabilities{};
  caps.extended->vae_precision_options = {"fp16", "fp32"};
  EXPECT_TRUE(json::to_compact(caps).ends_with(
      R"("extended":{"controlnet_supported":false,"img2img_supported":false,"inpainting_supported":false,)"
      R"("vae_precision_options":["fp16","fp32"],"max_batch_size":1,"vram_class_gb":0,)"
      R"("persona_anchor_supported":false,"ip_adapter_sd15_installed":false}})"));
  // While unset, the matrix was missing from the text above. Once set, an empty list is still
  // written, as [] for "other".
  caps.extended->scheduler_matrix = st::SchedulerMatrix{{"a"}, {"b"}, {"default", "discrete"}, {}};
  EXPECT_NE(json::to_compact(caps).find(
                R"("scheduler_matrix":{"stable_diffusion":["a"],"stable_diffusion_xl":["b"],"flux":["default","discrete"],"other":[]})"),
            std::string::npos);
}
