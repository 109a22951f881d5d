#pragma once
// Hub model installs: the first sidecar of a freshly downloaded model.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorva::llm::server::download {

// Writes a fresh sidecar for an installed model: the sanitised reference as id, the repository, the file's
// size, the projector given (or, without one, whether the file embeds a vision tower). Removes the model's
// old tool template. A reference that does not parse changes nothing. Blocking file work; failures are
// logged by the sidecar module, not returned.
void record_install_metadata(std::string_view model_ref, const std::filesystem::path& model_path,
                             const std::optional<std::filesystem::path>& mmproj_path);

}  // namespace quorva::llm::server::download
