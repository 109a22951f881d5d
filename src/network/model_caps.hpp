#pragma once
// The one-entry cache of the active model's capabilities: the record is derived from the model file's
// sidecar and GGUF header once per (model, file, context length) and reused while all four stay the same.

#include <cstdint>
#include <string>

#include "llm/backend.hpp"

namespace quorva::network {

struct ModelCapsKey {
  std::string model_id;
  std::uint64_t size_bytes = 0;
  // Nanoseconds since 1970; 0 when the file system gives none or it lies before 1970.
  unsigned __int128 modified_ns = 0;
  std::uint32_t effective_ctx = 0;

  friend bool operator==(const ModelCapsKey&, const ModelCapsKey&) = default;
};

struct CachedModelCaps {
  ModelCapsKey key;
  llm::Capabilities caps;
};

}  // namespace quorva::network
