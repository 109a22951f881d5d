#pragma once
// What the local image engine can do for the active image model: the record the window and phones are
// shown. Asking also starts the silent face-anchor weight install that suits the model's family.

#include <optional>
#include <string>

#include "config/settings.hpp"
#include "image/state/types.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::image::state {

// Never fails. `runtime`: where a background install runs (none: nothing starts).
ImageBackendCapabilities capabilities_for_active_model(const config::DownloadPaths& paths,
                                                       const std::optional<std::string>& active_model_id,
                                                       runtime::IoRuntime* runtime);

}  // namespace quorva::image::state
