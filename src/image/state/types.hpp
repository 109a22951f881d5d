#pragma once
// The records the whole image side shares: installed models and LoRAs as the window and phones see them,
// generation defaults and limits, the capability report, a phone's generation request, progress and the
// finished image. Keys are written in declaration order; optional members are left out or written as null
// as each record says; non-finite floats are written as null.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/image_lora_binding.hpp"
#include "image/format.hpp"
#include "storage/json.hpp"

namespace quorva::image::state {

using format::ImageModelKind;
using config::ImageLoraBinding;

struct ImageGenerationDefaults {
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
  std::uint32_t steps = 28;
  float cfg_scale = 4.5F;
  std::string sampler = "euler_a";
  std::string scheduler = "default";
  std::optional<std::string> negative_prompt;  // left out when absent

  friend bool operator==(const ImageGenerationDefaults&, const ImageGenerationDefaults&) = default;
  void write(storage::json::Writer& w) const;
  // The six settings are required; "negative_prompt" missing or null is absent; other keys are ignored.
  static storage::json::Result<ImageGenerationDefaults> read(const storage::json::Reader& rd,
                                                             const storage::json::Node& node);
};

ImageGenerationDefaults base_generation_defaults();

struct ImageGenerationLimits {
  std::uint32_t min_width = 256;
  std::uint32_t max_width = 2048;
  std::uint32_t width_multiple = 8;
  std::uint32_t min_height = 256;
  std::uint32_t max_height = 2048;
  std::uint32_t height_multiple = 8;
  std::uint32_t min_steps = 1;
  std::uint32_t max_steps = 150;
  float min_cfg_scale = 0.0F;
  float max_cfg_scale = 30.0F;
  std::uint64_t max_loras = 8;
  float min_lora_weight = -4.0F;
  float max_lora_weight = 4.0F;
  std::uint64_t max_prompt_chars = 8000;

  friend bool operator==(const ImageGenerationLimits&, const ImageGenerationLimits&) = default;
  void write(storage::json::Writer& w) const;
};

struct SchedulerMatrix {
  std::vector<std::string> stable_diffusion;
  std::vector<std::string> stable_diffusion_xl;
  std::vector<std::string> flux;
  std::vector<std::string> other;
  friend bool operator==(const SchedulerMatrix&, const SchedulerMatrix&) = default;
  void write(storage::json::Writer& w) const;
};

struct ImageGenExtendedCapabilities {
  bool controlnet_supported = false;
  bool img2img_supported = false;
  bool inpainting_supported = false;
  std::vector<std::string> vae_precision_options;
  std::uint32_t max_batch_size = 1;
  std::uint32_t vram_class_gb = 0;
  std::optional<SchedulerMatrix> scheduler_matrix;  // left out when absent
  bool persona_anchor_supported = false;
  bool ip_adapter_sd15_installed = false;
  friend bool operator==(const ImageGenExtendedCapabilities&, const ImageGenExtendedCapabilities&) = default;
  void write(storage::json::Writer& w) const;
};

enum class ImageWarmState : std::uint8_t { Idle, Warming, Warm };
std::string_view to_string(ImageWarmState state);

struct ImageRunnerStatus {
  bool installed = false;
  std::optional<std::filesystem::path> path;  // written as null when absent
  std::string source;
  bool image_model_warm = false;
  ImageWarmState image_warm_state = ImageWarmState::Idle;
  friend bool operator==(const ImageRunnerStatus&, const ImageRunnerStatus&) = default;
  void write(storage::json::Writer& w) const;
};

struct ImageBackendCapabilities {
  bool engine_available = false;
  std::vector<ImageModelKind> model_kinds;
  bool supports_lora = true;
  std::vector<std::string> output_mime_types;
  std::vector<std::string> model_extensions;
  std::vector<std::string> lora_extensions;
  std::vector<std::string> samplers;
  std::vector<std::string> schedulers;
  ImageGenerationLimits limits;
  ImageGenerationDefaults defaults;
  ImageRunnerStatus runner;
  std::optional<ImageGenExtendedCapabilities> extended;  // left out when absent
  friend bool operator==(const ImageBackendCapabilities&, const ImageBackendCapabilities&) = default;
  void write(storage::json::Writer& w) const;
};

struct LoraInfo {
  std::string id;
  std::string name;
  std::string format;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> base_model;          // left out when absent
  std::optional<std::string> civitai_model_name;  // left out when absent
  bool active = false;
  float weight = 1.0F;
  std::vector<std::string> trigger_words;            // left out when empty
  std::optional<std::string> description_excerpt;  // left out when absent
  friend bool operator==(const LoraInfo&, const LoraInfo&) = default;
  void write(storage::json::Writer& w) const;
};

struct ImageModelInfo {
  std::string id;
  std::string name;
  ImageModelKind kind = ImageModelKind::Other;
  std::string format;
  std::uint64_t size_bytes = 0;
  bool active = false;
  // Each of these is left out when absent.
  std::optional<std::string> base_model;
  std::optional<std::uint32_t> recommended_width;
  std::optional<std::uint32_t> recommended_height;
  std::optional<std::string> recommended_negative_prompt;
  std::optional<std::uint64_t> civitai_model_id;
  std::optional<std::uint64_t> civitai_version_id;
  std::optional<std::string> civitai_model_name;
  std::optional<ImageGenerationDefaults> user_defaults;
  ImageGenerationDefaults effective_defaults;
  bool requires_flux_companions = false;
  friend bool operator==(const ImageModelInfo&, const ImageModelInfo&) = default;
  void write(storage::json::Writer& w) const;
};

// The seven settings a request may name, each with a flag: given by the caller, or filled by the catalog's
// recommendation.
struct RequestFlags {
  bool negative_prompt = false;
  bool width = false;
  bool height = false;
  bool steps = false;
  bool cfg_scale = false;
  bool sampler = false;
  bool scheduler = false;
  friend bool operator==(const RequestFlags&, const RequestFlags&) = default;
};

struct ImageGenerationRequest {
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> model_id;
  std::optional<std::string> vae_id;
  std::optional<std::string> clip_l_id;
  std::optional<std::string> t5xxl_id;
  std::optional<std::string> diffusion_model_id;
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
  std::uint32_t steps = 28;
  float cfg_scale = 4.5F;
  std::optional<std::int64_t> seed;
  std::optional<std::string> sampler;
  std::optional<std::string> scheduler;
  std::vector<ImageLoraBinding> loras;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_image_b64;
  std::optional<std::uint32_t> pm_style_strength;
  std::optional<std::string> face_ref_b64;
  std::optional<std::string> face_ref_blob_sha;
  std::optional<float> face_anchor_weight;

  RequestFlags explicit_;  // the object carried the key (any value); all false in the positional form
  RequestFlags recommended;

  friend bool operator==(const ImageGenerationRequest&, const ImageGenerationRequest&) = default;
  // The wire form: 21 keys, absent optional values as null (the flags are not written).
  void write(storage::json::Writer& w) const;
  // An object, or an array of the values in key order. Missing keys take their defaults; null is absent for
  // the optional keys and an error for prompt, width, height, steps, cfg_scale and loras.
  static storage::json::Result<ImageGenerationRequest> read(const storage::json::Reader& rd,
                                                            const storage::json::Node& node);
};

// Handed to a progress callback; never written as JSON.
struct ImageGenerationProgress {
  std::string stage;  // "warming", "starting", "loading", "sampling", "saving", "done"
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> total_steps;
  std::optional<float> eta_seconds;
  std::optional<std::uint8_t> percent;
  friend bool operator==(const ImageGenerationProgress&, const ImageGenerationProgress&) = default;
};

struct GeneratedImage {
  std::string id;
  std::string mime_type = "image/png";
  std::filesystem::path path;
  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
};

}  // namespace quorva::image::state
