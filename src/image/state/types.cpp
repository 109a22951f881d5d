/*
 * Turns the shared image records into JSON and reads two of them, the generation defaults and the
 * generation request, back from it. Each write opens an object, emits its keys and closes it; a
 * record held inside another is written by emitting its key and then calling its own write. Each
 * read fills a local copy through a table of key names: the reader reports the index of the key it
 * met, a switch stores the value, and a second step checks that the required keys came. An error
 * at either step is returned in place of the record, so callers never see a half-filled one.
 */
#include "image/state/types.hpp"

namespace quorva::image::state {
namespace {

namespace json = storage::json;
using json::Node;
using json::Reader;

// A name's position is its case number in ImageGenerationDefaults::read and its number in the
// required list there, so moving a name means changing both.
constexpr std::string_view kDefaultsFields[] = {"width",   "height",    "steps",          "cfg_scale",
                                                "sampler", "scheduler", "negative_prompt"};
// The 7 matches the names in the table above, and 0 to 5 are the six that read requires.
constexpr json::StructSpec kDefaultsSpec{"ImageGenerationDefaults", kDefaultsFields, 7, 6};

// Positions matter in three places of ImageGenerationRequest::read: the switch, the required list
// and the seen->test numbers that fill explicit_. "width" is 7 in the table, case 7 in the switch
// and test(7) in the flags.
constexpr std::string_view kRequestFields[] = {
    "prompt", "negative_prompt", "model_id", "vae_id",  "clip_l_id", "t5xxl_id",          "diffusion_model_id",
    "width",  "height",          "steps",    "cfg_scale", "seed",    "sampler",           "scheduler",
    "loras",  "purpose",         "reference_image_b64", "pm_style_strength", "face_ref_b64", "face_ref_blob_sha",
    "face_anchor_weight"};
constexpr json::StructSpec kRequestSpec{"ImageGenerationRequestWire", kRequestFields, 21, 1};

// Leaves out both key and value when there is no string. The request's write uses string_or_null
// instead, which keeps the key.
void opt_string_key(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}

}  // namespace

ImageGenerationDefaults base_generation_defaults() { return ImageGenerationDefaults{}; }

void ImageGenerationDefaults::write(json::Writer& w) const {
  w.begin_object();
  w.key("width").unsigned_integer(width);
  w.key("height").unsigned_integer(height);
  w.key("steps").unsigned_integer(steps);
  w.key("cfg_scale").f32(cfg_scale);
  w.key("sampler").string(sampler);
  w.key("scheduler").string(scheduler);
  // The one key that may be missing from the output, which read accepts because index 6 is not in
  // its required list.
  opt_string_key(w, "negative_prompt", negative_prompt);
  w.end_object();
}

json::Result<ImageGenerationDefaults> ImageGenerationDefaults::read(const Reader& rd, const Node& node) {
  ImageGenerationDefaults d;
  // The lambda runs with a key's index and value node and hands back an error or nothing. What
  // comes out is the set of indexes met, needed for the required check below.
  auto seen = json::read_struct(rd, node, kDefaultsSpec, [&](std::size_t i, const Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(d.width, rd.integer<std::uint32_t>(n));
      case 1: return json::assign(d.height, rd.integer<std::uint32_t>(n));
      case 2: return json::assign(d.steps, rd.integer<std::uint32_t>(n));
      case 3: return json::assign(d.cfg_scale, rd.f32(n));
      case 4: return json::assign(d.sampler, rd.string(n));
      case 5: return json::assign(d.scheduler, rd.string(n));
      default: return json::assign(d.negative_prompt, rd.opt_string(n));
    }
  });
  // A value of the wrong type is reported here, before missing keys are looked at.
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kDefaultsSpec, *seen, {0, 1, 2, 3, 4, 5})) return std::unexpected(*e);
  return d;
}

void ImageGenerationLimits::write(json::Writer& w) const {
  w.begin_object();
  w.key("min_width").unsigned_integer(min_width);
  w.key("max_width").unsigned_integer(max_width);
  w.key("width_multiple").unsigned_integer(width_multiple);
  w.key("min_height").unsigned_integer(min_height);
  w.key("max_height").unsigned_integer(max_height);
  w.key("height_multiple").unsigned_integer(height_multiple);
  w.key("min_steps").unsigned_integer(min_steps);
  w.key("max_steps").unsigned_integer(max_steps);
  w.key("min_cfg_scale").f32(min_cfg_scale);
  w.key("max_cfg_scale").f32(max_cfg_scale);
  w.key("max_loras").unsigned_integer(max_loras);
  w.key("min_lora_weight").f32(min_lora_weight);
  w.key("max_lora_weight").f32(max_lora_weight);
  w.key("max_prompt_chars").unsigned_integer(max_prompt_chars);
  w.end_object();
}

// All four family keys are written whatever the lists hold, so a reader can look up a family
// without testing for the key.
void SchedulerMatrix::write(json::Writer& w) const {
  w.begin_object();
  w.key("stable_diffusion").strings(stable_diffusion);
  w.key("stable_diffusion_xl").strings(stable_diffusion_xl);
  w.key("flux").strings(flux);
  w.key("other").strings(other);
  w.end_object();
}

void ImageGenExtendedCapabilities::write(json::Writer& w) const {
  w.begin_object();
  w.key("controlnet_supported").boolean(controlnet_supported);
  w.key("img2img_supported").boolean(img2img_supported);
  w.key("inpainting_supported").boolean(inpainting_supported);
  w.key("vae_precision_options").strings(vae_precision_options);
  w.key("max_batch_size").unsigned_integer(max_batch_size);
  w.key("vram_class_gb").unsigned_integer(vram_class_gb);
  // Key and value sit under the same test, since a key without a value would break the JSON.
  if (scheduler_matrix) {
    w.key("scheduler_matrix");
    scheduler_matrix->write(w);
  }
  w.key("persona_anchor_supported").boolean(persona_anchor_supported);
  w.key("ip_adapter_sd15_installed").boolean(ip_adapter_sd15_installed);
  w.end_object();
}

std::string_view to_string(ImageWarmState state) {
  switch (state) {
    case ImageWarmState::Warming: return "warming";
    case ImageWarmState::Warm: return "warm";
    // Idle leaves the switch for the shared return below, which also covers a number outside the
    // enum.
    case ImageWarmState::Idle: break;
  }
  return "idle";
}

void ImageRunnerStatus::write(json::Writer& w) const {
  w.begin_object();
  w.key("installed").boolean(installed);
  // The key comes before the branch, so each branch must write exactly one value.
  w.key("path");
  if (path) w.string(path->string());
  else w.null();
  w.key("source").string(source);
  // This flag and the state below are written as stored; nothing here derives one from the other,
  // so whoever fills the record keeps them in step.
  w.key("image_model_warm").boolean(image_model_warm);
  w.key("image_warm_state").string(to_string(image_warm_state));
  w.end_object();
}

void ImageBackendCapabilities::write(json::Writer& w) const {
  w.begin_object();
  w.key("engine_available").boolean(engine_available);
  w.key("model_kinds").begin_array();
  for (auto k : model_kinds) format::write(w, k);
  w.end_array();
  w.key("supports_lora").boolean(supports_lora);
  w.key("output_mime_types").strings(output_mime_types);
  w.key("model_extensions").strings(model_extensions);
  w.key("lora_extensions").strings(lora_extensions);
  w.key("samplers").strings(samplers);
  w.key("schedulers").strings(schedulers);
  w.key("limits");
  limits.write(w);
  w.key("defaults");
  defaults.write(w);
  w.key("runner");
  runner.write(w);
  // The whole extended block is optional, and inside it scheduler_matrix is optional again, so a
  // reader tests for both.
  if (extended) {
    w.key("extended");
    extended->write(w);
  }
  w.end_object();
}

void LoraInfo::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("format").string(format);
  w.key("size_bytes").unsigned_integer(size_bytes);
  opt_string_key(w, "base_model", base_model);
  opt_string_key(w, "civitai_model_name", civitai_model_name);
  w.key("active").boolean(active);
  w.key("weight").f32(weight);
  // An empty list and no list look the same to the reader, as both leave the key out.
  if (!trigger_words.empty()) w.key("trigger_words").strings(trigger_words);
  opt_string_key(w, "description_excerpt", description_excerpt);
  w.end_object();
}

void ImageModelInfo::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("kind");
  format::write(w, kind);
  w.key("format").string(format);
  w.key("size_bytes").unsigned_integer(size_bytes);
  w.key("active").boolean(active);
  opt_string_key(w, "base_model", base_model);
  // Width and height are tested separately, so one can appear without the other.
  if (recommended_width) w.key("recommended_width").unsigned_integer(*recommended_width);
  if (recommended_height) w.key("recommended_height").unsigned_integer(*recommended_height);
  opt_string_key(w, "recommended_negative_prompt", recommended_negative_prompt);
  if (civitai_model_id) w.key("civitai_model_id").unsigned_integer(*civitai_model_id);
  if (civitai_version_id) w.key("civitai_version_id").unsigned_integer(*civitai_version_id);
  opt_string_key(w, "civitai_model_name", civitai_model_name);
  // Present only when the model has user defaults. effective_defaults below is written in every
  // case, so a reader finds a full set of settings there without a fallback.
  if (user_defaults) {
    w.key("user_defaults");
    user_defaults->write(w);
  }
  w.key("effective_defaults");
  effective_defaults.write(w);
  w.key("requires_flux_companions").boolean(requires_flux_companions);
  w.end_object();
}

// The keys follow the order of kRequestFields, the same order the array form uses. As every key is
// written, even for null values, reading this output back sets all seven explicit_ flags, whatever
// they were before.
void ImageGenerationRequest::write(json::Writer& w) const {
  w.begin_object();
  w.key("prompt").string(prompt);
  w.key("negative_prompt").string_or_null(negative_prompt);
  w.key("model_id").string_or_null(model_id);
  w.key("vae_id").string_or_null(vae_id);
  w.key("clip_l_id").string_or_null(clip_l_id);
  w.key("t5xxl_id").string_or_null(t5xxl_id);
  w.key("diffusion_model_id").string_or_null(diffusion_model_id);
  w.key("width").unsigned_integer(width);
  w.key("height").unsigned_integer(height);
  w.key("steps").unsigned_integer(steps);
  w.key("cfg_scale").f32(cfg_scale);
  w.key("seed").integer_or_null(seed);
  w.key("sampler").string_or_null(sampler);
  w.key("scheduler").string_or_null(scheduler);
  // Written as an array even when empty, because read does not take null for this key.
  w.key("loras").begin_array();
  for (const auto& l : loras) l.write(w);
  w.end_array();
  w.key("purpose").string_or_null(purpose);
  w.key("reference_image_b64").string_or_null(reference_image_b64);
  w.key("pm_style_strength").integer_or_null(pm_style_strength);
  w.key("face_ref_b64").string_or_null(face_ref_b64);
  w.key("face_ref_blob_sha").string_or_null(face_ref_blob_sha);
  w.key("face_anchor_weight").f32_or_null(face_anchor_weight);
  w.end_object();
}

// Starts from the member defaults and overwrites what the input names. Ranges are not checked
// here: a width of 5000 parses although ImageGenerationLimits ends at 2048.
json::Result<ImageGenerationRequest> ImageGenerationRequest::read(const Reader& rd, const Node& node) {
  ImageGenerationRequest r;
  auto seen = json::read_struct(rd, node, kRequestSpec, [&](std::size_t i, const Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(r.prompt, rd.string(n));
      case 1: return json::assign(r.negative_prompt, rd.opt_string(n));
      case 2: return json::assign(r.model_id, rd.opt_string(n));
      case 3: return json::assign(r.vae_id, rd.opt_string(n));
      case 4: return json::assign(r.clip_l_id, rd.opt_string(n));
      case 5: return json::assign(r.t5xxl_id, rd.opt_string(n));
      case 6: return json::assign(r.diffusion_model_id, rd.opt_string(n));
      case 7: return json::assign(r.width, rd.integer<std::uint32_t>(n));
      case 8: return json::assign(r.height, rd.integer<std::uint32_t>(n));
      case 9: return json::assign(r.steps, rd.integer<std::uint32_t>(n));
      case 10: return json::assign(r.cfg_scale, rd.f32(n));
      // Signed 64-bit, so a negative seed is kept as given; absent or null leaves the seed empty.
      case 11: return json::assign(r.seed, rd.opt_integer<std::int64_t>(n));
      case 12: return json::assign(r.sampler, rd.opt_string(n));
      case 13: return json::assign(r.scheduler, rd.opt_string(n));
      case 14:
        return json::assign(r.loras, rd.list(n, [&](const Node& e) { return ImageLoraBinding::read(rd, e); }));
      case 15: return json::assign(r.purpose, rd.opt_string(n));
      case 16: return json::assign(r.reference_image_b64, rd.opt_string(n));
      case 17: return json::assign(r.pm_style_strength, rd.opt_integer<std::uint32_t>(n));
      case 18: return json::assign(r.face_ref_b64, rd.opt_string(n));
      case 19: return json::assign(r.face_ref_blob_sha, rd.opt_string(n));
      default: return json::assign(r.face_anchor_weight, rd.opt_f32(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Only the prompt is required. With {"prompt":"a cat","width":512} the height stays 1024 and the
  // steps 28, and of the flags only explicit_.width becomes true.
  if (auto e = json::require(rd, node, kRequestSpec, *seen, {0})) return std::unexpected(*e);
  // The array form carries positions and no key names, so its flags stay false.
  if (node.kind == Node::Kind::object) {
    // The values are matched to RequestFlags by position and all are bool, so reordering that
    // struct would still compile and set the wrong flags.
    r.explicit_ = RequestFlags{seen->test(1), seen->test(7),  seen->test(8), seen->test(9),
                               seen->test(10), seen->test(12), seen->test(13)};
  }
  return r;
}

}  // namespace quorva::image::state
