#pragma once
// Audio, thinking and multimodal flags of a model file: the sidecar's answer first, then the architecture in
// the file's head and the model's whole name in its header, then the file stem.

#include <filesystem>
#include <optional>
#include <string_view>

#include "llm/metadata/gguf_sniff.hpp"
#include "llm/server/sidecar.hpp"

namespace quorva::llm::metadata::capabilities {

using server::sidecar::ModelSidecar;

// What the rules read of one file.
struct Sources {
  std::string stem;
  // Whether the file's head could be read at all; a head that is not GGUF gives neither text below.
  bool head_read = false;
  // Sniffed from the head.
  std::optional<std::string> architecture;
  // The model's whole name from its header (controls replaced), not the head sniff's first word.
  std::optional<std::string> name;
};

// The sources from what the caller read once: the stem, the head (nothing when the file could not be read)
// and the header's "general.name" bytes (metadata::FileRead::header_name).
Sources sources_of(std::string stem, const std::optional<gguf_sniff::HeadView>& head,
                   const std::optional<std::string>& header_name);

// Each reads the file's head and walks its header for itself.
bool detect_audio_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar);
bool detect_thinking_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar);
bool detect_multimodal_capable(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar);

// The same on sources the caller gathered once, so that one scan reads each file once.
bool detect_audio_support(const Sources& sources, const std::optional<ModelSidecar>& sidecar);
bool detect_thinking_support(const Sources& sources, const std::optional<ModelSidecar>& sidecar);
bool detect_multimodal_capable(const Sources& sources, const std::optional<ModelSidecar>& sidecar);

// Rules on one text, compared in its normalised form (ASCII letters and digits only, lower case).
bool name_supports_audio(std::string_view text);
bool name_supports_thinking(std::string_view text);
bool name_capable_of_multimodal(std::string_view text);
bool architecture_capable_of_multimodal(std::string_view text);
bool architecture_supports_thinking(std::string_view text);

std::string normalize_name(std::string_view text);

}  // namespace quorva::llm::metadata::capabilities
