#pragma once
// What one language-model file says about itself without being loaded, from its sidecar, the first mebibyte
// of the file and its file name, in that order of precedence. Nothing here fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/metadata/gguf_sniff.hpp"
#include "llm/server/sidecar.hpp"

namespace quorva::llm::metadata {

using server::sidecar::ModelSidecar;

struct ModelFormat {
  enum Value : std::uint8_t { Gguf, Safetensors, LiteRtLm, Other };
  Value value = Other;

  constexpr ModelFormat(Value v = Other) : value(v) {}
  // Compared without regard to ASCII case: "gguf", "safetensors", "litertlm"; anything else is Other.
  static ModelFormat from_extension(std::string_view extension);
  friend constexpr bool operator==(ModelFormat a, ModelFormat b) { return a.value == b.value; }
};

struct ModelMetadata {
  std::string id;
  std::string name;
  std::string family;
  std::string quantization;
  std::uint64_t size_bytes = 0;
  float parameters_billions = 0;
  std::uint32_t context_window = 0;
  std::uint32_t layer_count = 0;
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t embedding_length = 0;
  bool vision_supported = false;
  bool thinking_supported = false;
  bool audio_supported = false;
  bool multimodal_capable = false;
  ModelFormat format;

  friend bool operator==(const ModelMetadata&, const ModelMetadata&) = default;
};

// What the caller read of the file, once: its head, and the "general.name" bytes of its header as a walk of
// the whole header kept them (gguf_meta::TensorExtent::name), for a header that reads whole.
struct FileRead {
  std::optional<gguf_sniff::HeadView> head;  // nothing when the file could not be read
  std::optional<std::string> header_name;
};

// Reads the file's head and walks its header once.
ModelMetadata parse_model_metadata(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar);

// The same on what the caller has read; the capability checks use it too. Any file format may be passed a
// head; only GGUF files are sniffed for values.
ModelMetadata parse_model_metadata(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                                   const FileRead& read);

// The header name's bytes as a name to show and send (`diagnostics::text::shown`: invalid UTF-8, control
// characters and bidirectional formatting controls replaced by U+FFFD); nothing when no character but white
// space and replacements is left.
std::optional<std::string> shown_header_name(std::string_view bytes);

// The header's own name when the header reads whole and breaks none of the format's rules.
std::optional<std::string> header_name_of(const std::filesystem::path& path);

// The model's sidecar when it has one; otherwise a new record from the file's own metadata (nothing written).
ModelSidecar sidecar_or_fresh(const std::filesystem::path& path, std::optional<ModelSidecar> sidecar);

// The parameter count in billions from a "general.size_label" text ("8x7B" gives 56, "270M" gives 0.27).
std::optional<float> parse_size_label(std::string_view label);

// "general.file_type" to its quantisation label; nothing for 4, 5, 6 and values above 32.
std::optional<std::string_view> file_type_label(std::uint32_t file_type);

// The display name built from the stem: tokens title-cased, the quantisation label cut off and appended in
// parentheses when one is known; shown as `diagnostics::text::shown` makes it.
std::string display_name_from_stem(std::string_view stem, std::string_view quantization);

}  // namespace quorva::llm::metadata
