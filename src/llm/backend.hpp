#pragma once
// The generation contract of a language-model backend. The application state holds exactly one
// implementation behind a shared handle.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorva::llm {

enum class EngineKind : std::uint8_t { llama_server };

class LlmBackend {
 public:
  virtual ~LlmBackend() = default;
  virtual EngineKind engine_kind() const = 0;
};

}  // namespace quorva::llm
