#pragma once
// What the local image engine can do for the active image model: the record the window and phones are
// shown. Asking also starts the silent face-anchor weight install that suits the model's family.

#include <optional>
#include <string>
#include <vector>

#include "config/image_lora_binding.hpp"
#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/state/types.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::image::state {

// Never fails. `runtime`: where a background install runs (none: nothing starts); the image context holds
// the installs' states, the places and the runner discovery.
ImageBackendCapabilities capabilities_for_active_model(const ImageHandle& image,
                                                       const config::DownloadPaths& paths,
                                                       const std::optional<std::string>& active_model_id,
                                                       runtime::IoRuntime* runtime);

// The active LoRA list as it is stored: LoRAs not installed dropped, weights held within the capability
// record's bounds, a repeated id kept once (at its last place, with its last weight), at most eight. Reads
// the capability record of the settings' active model, which may start that family's background install on
// `runtime`. Never fails.
std::vector<config::ImageLoraBinding> validate_active_loras(
    const ImageHandle& image, const config::DesktopSettings& settings,
    const std::vector<config::ImageLoraBinding>& bindings, runtime::IoRuntime* runtime);

}  // namespace quorva::image::state
