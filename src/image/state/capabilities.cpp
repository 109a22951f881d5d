/*
 * Reports what the image backend can do for the active model, and reduces a list of LoRA bindings
 * to what is installed and within limits. The report mixes fixed lists with values looked up from
 * the model and the runner. Building it is more than a query: for two model families it may start
 * a background install, and validate_active_loras does the same because it takes its limits from
 * that report.
 */
#include "image/state/capabilities.hpp"

#include <algorithm>
#include <set>

#include "image/catalog.hpp"
#include "image/ip_adapter.hpp"
#include "image/model_selection.hpp"
#include "image/photomaker.hpp"
#include "image/presets.hpp"
#include "image/runner.hpp"
#include "image/weight_install.hpp"

namespace quorva::image::state {

ImageBackendCapabilities capabilities_for_active_model(const ImageHandle& image,
                                                       const config::DownloadPaths& paths,
                                                       const std::optional<std::string>& active_model_id,
                                                       runtime::IoRuntime* runtime) {
  const std::vector<std::string> schedulers{"default", "discrete", "karras", "exponential", "ays"};

  ImageBackendCapabilities caps;
  caps.defaults = presets::active_generation_defaults(paths, active_model_id);
  const auto backend = photomaker::resolve_anchor_backend(paths, active_model_id);
  const auto family = photomaker::resolve_active_family(paths, active_model_id);
  // Stable Diffusion goes with the ip_adapter install and Stable Diffusion XL with the photomaker
  // one. Other families start nothing.
  if (family == ImageModelKind::StableDiffusion || family == ImageModelKind::StableDiffusionXl) {
    // The test build of the program names no hub: nothing starts then.
    if (auto sources = weight_install::sources_of(image->endpoints)) {
      if (family == ImageModelKind::StableDiffusion)
        ip_adapter::maybe_kick_background_install(runtime, image, std::move(*sources));
      else
        photomaker::maybe_kick_background_install(runtime, image, std::move(*sources));
    }
  }
  caps.engine_available = runner::StableDiffusionCppRunner::discover(*image).has_value();
  caps.runner = runner::runner_status(*image);

  caps.model_kinds = {ImageModelKind::StableDiffusion, ImageModelKind::StableDiffusionXl, ImageModelKind::Flux,
                      ImageModelKind::Other};
  caps.supports_lora = true;
  caps.output_mime_types = {"image/png"};
  caps.model_extensions = {"safetensors", "ckpt", "gguf", "bin"};
  caps.lora_extensions = {"safetensors", "pt", "bin"};
  caps.samplers = {"euler_a", "euler", "heun", "dpm2", "dpm++2m", "lcm"};
  caps.schedulers = schedulers;
  caps.limits = ImageGenerationLimits{};

  ImageGenExtendedCapabilities extended;
  extended.controlnet_supported = false;
  extended.img2img_supported = false;
  extended.inpainting_supported = false;
  extended.vae_precision_options = {"fp16", "fp32"};
  extended.max_batch_size = 1;
  extended.vram_class_gb = 0;
  // Filled by position: the third slot gets the short list and the other three all five
  // schedulers. Reordering the members of SchedulerMatrix would swap the lists without a compile
  // error.
  extended.scheduler_matrix = SchedulerMatrix{schedulers, schedulers, {"default", "discrete"}, schedulers};
  extended.persona_anchor_supported = backend != photomaker::AnchorBackend::None;
  extended.ip_adapter_sd15_installed = false;
  caps.extended = std::move(extended);
  return caps;
}

std::vector<config::ImageLoraBinding> validate_active_loras(
    const ImageHandle& image, const config::DesktopSettings& settings,
    const std::vector<config::ImageLoraBinding>& bindings, runtime::IoRuntime* runtime) {
  std::set<std::string> installed;
  for (const auto& lora : catalog::list_loras(settings.download_paths, settings.active_loras))
    installed.insert(lora.id);
  const auto limits =
      capabilities_for_active_model(image, settings.download_paths, settings.active_image_model_id, runtime)
          .limits;
  std::vector<config::ImageLoraBinding> out;
  for (const auto& binding : bindings) {
    // Bindings that are not installed are dropped before they can take up one of the max_loras
    // places.
    if (!installed.contains(binding.id)) continue;
    // A repeated id replaces its earlier entry and moves to the end: A 0.5, B 1.0, A 0.8 becomes B
    // 1.0, A 0.8, if the limits allow these weights and more than two entries.
    std::erase_if(out, [&](const config::ImageLoraBinding& b) { return b.id == binding.id; });
    config::ImageLoraBinding kept = binding;
    kept.weight = std::clamp(kept.weight, limits.min_lora_weight, limits.max_lora_weight);
    out.push_back(std::move(kept));
    // Stops at the cap, so later bindings are not looked at, not even a repeat of an id already
    // kept.
    if (out.size() >= limits.max_loras) break;
  }
  return out;
}

}  // namespace quorva::image::state
