#pragma once
// Audio, thinking and multimodal flags of a model file: the sidecar's answer first, then the architecture and
// name in the file's head, then the file stem.

#include <filesystem>
#include <optional>
#include <string_view>

#include "llm/metadata/gguf_sniff.hpp"
#include "llm/server/sidecar.hpp"

namespace quorva::llm::metadata::capabilities {

using server::sidecar::ModelSidecar;

// A head as read once by the caller: nothing when the file could not be read.
using HeadRead = std::optional<gguf_sniff::HeadView>;

bool detect_audio_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar);
bool detect_thinking_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar);
bool detect_multimodal_capable(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar);

// The same on a head the caller has already read, so that one scan reads each head once.
bool detect_audio_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                          const HeadRead& head);
bool detect_thinking_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                             const HeadRead& head);
bool detect_multimodal_capable(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                               const HeadRead& head);

// Rules on one text, compared in its normalised form (ASCII letters and digits only, lower case).
bool name_supports_audio(std::string_view text);
bool name_supports_thinking(std::string_view text);
bool name_capable_of_multimodal(std::string_view text);
bool architecture_capable_of_multimodal(std::string_view text);
bool architecture_supports_thinking(std::string_view text);

std::string normalize_name(std::string_view text);

}  // namespace quorva::llm::metadata::capabilities
