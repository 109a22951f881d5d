#pragma once
// One installed language model as the model list shows it to the window, the engine and the phones.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/json.hpp"

namespace quorva::llm {

struct ModelInfo {
  std::string id;
  std::string name;
  std::string family;
  float parameters_billions = 0;
  std::uint32_t context_window = 0;
  std::string quantization;
  std::uint64_t size_bytes = 0;
  bool active = false;
  bool vision_supported = false;
  bool reasoning_supported = false;
  bool audio_supported = false;
  std::uint32_t layer_count = 0;
  bool multimodal_capable = false;
  bool mmproj_present = false;
  std::optional<std::string> repo;
  // The file's GGUF header walked whole; false when it cannot be (truncated, hostile counts or lengths, an
  // unknown version). The entry is still listed from what its name says.
  bool header_readable = true;
  // The header reads whole but the file stops before the tensor data it describes ends: still being copied,
  // or cut short. Never set when the header's tensor types or alignment are not known.
  bool incomplete = false;
  // Why the header is unreadable, present exactly when it is: the read error's text ("not a gguf file"),
  // or the format rule the header breaks ("two tensors have one name").
  std::optional<std::string> unreadable_reason;
  // The file's own name (lossy UTF-8): two rows may share a name (two quantisations of one model, or a
  // damaged copy), and the user must tell which file each is.
  std::string file_name;

  // Whether the automatic pick may start it: a file that cannot be read whole would only fail to load.
  bool pickable() const { return header_readable && !incomplete; }

  // The parameter count compares by its bits, so a list holding a NaN count still equals itself (the
  // model-list watcher compares the lists it sees).
  friend bool operator==(const ModelInfo& a, const ModelInfo& b);

  // Keys in declaration order; "repo" left out when absent; a non-finite parameter count as null;
  // "header_readable" written only when false, "incomplete" only when true, "unreadable_reason" only when
  // present. (The phones' entries are written by scan::phone_model_entries.)
  void write(storage::json::Writer& w) const;
};

}  // namespace quorva::llm
