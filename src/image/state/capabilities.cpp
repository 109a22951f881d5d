#include "image/state/capabilities.hpp"

#include "image/endpoints.hpp"
#include "image/ip_adapter.hpp"
#include "image/photomaker.hpp"
#include "image/presets.hpp"
#include "image/runner.hpp"
#include "image/weight_install.hpp"

namespace quorva::image::state {

ImageBackendCapabilities capabilities_for_active_model(const config::DownloadPaths& paths,
                                                       const std::optional<std::string>& active_model_id,
                                                       runtime::IoRuntime* runtime) {
  const std::vector<std::string> schedulers{"default", "discrete", "karras", "exponential", "ays"};

  ImageBackendCapabilities caps;
  caps.defaults = presets::active_generation_defaults(paths, active_model_id);
  const auto backend = photomaker::resolve_anchor_backend(paths, active_model_id);
  const auto family = photomaker::resolve_active_family(paths, active_model_id);
  if (family == ImageModelKind::StableDiffusion || family == ImageModelKind::StableDiffusionXl) {
    // The test build of the program names no hub: nothing starts then.
    if (auto sources = weight_install::sources_of(*image::endpoints())) {
      if (family == ImageModelKind::StableDiffusion)
        ip_adapter::maybe_kick_background_install(runtime, std::move(*sources));
      else
        photomaker::maybe_kick_background_install(runtime, std::move(*sources));
    }
  }
  caps.engine_available = runner::StableDiffusionCppRunner::discover().has_value();
  caps.runner = runner::runner_status();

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
  extended.scheduler_matrix = SchedulerMatrix{schedulers, schedulers, {"default", "discrete"}, schedulers};
  extended.persona_anchor_supported = backend != photomaker::AnchorBackend::None;
  extended.ip_adapter_sd15_installed = false;
  caps.extended = std::move(extended);
  return caps;
}

}  // namespace quorva::image::state
