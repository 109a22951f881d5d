#pragma once
// The per-model sidecar record kept in a JSON file beside each language model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/runtime_overrides.hpp"
#include "llm/sampling_config.hpp"
#include "storage/json.hpp"

namespace quorva::llm::server::sidecar {

struct ModelSidecar {
  std::string id;
  std::optional<std::string> repo;
  std::optional<std::string> family;
  std::uint64_t size_bytes = 0;
  std::optional<std::filesystem::path> mmproj_path;
  bool vision_embedded = false;
  std::optional<bool> thinking_supported;
  std::optional<bool> audio_supported;
  std::optional<std::string> user_label;
  std::optional<SamplingConfig> sampling_overrides;
  std::optional<RuntimeOverrides> runtime_overrides;

  friend bool operator==(const ModelSidecar&, const ModelSidecar&) = default;

  // All eleven keys in declaration order, null for an absent value.
  void write(storage::json::Writer& w) const;
  // Keys in any order, unknown keys ignored; a repeated key, a wrongly typed value or a missing "id" fails.
  static storage::json::Result<ModelSidecar> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// The file text: pretty JSON, two-space indent, no newline at the end. Nothing when a text in the record
// (the projector path above all) is not valid UTF-8, so a file the reader would refuse is never written.
std::optional<std::string> encode_sidecar(const ModelSidecar& sidecar);

// The record from file text; nothing when the text does not decode.
std::optional<ModelSidecar> decode_sidecar(std::string_view text);

}  // namespace quorva::llm::server::sidecar
