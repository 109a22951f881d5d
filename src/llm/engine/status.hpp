#pragma once
// The language-model engine status shown to the page and the phones.

#include <cstdint>
#include <optional>
#include <string>

namespace quorva::llm::engine::status {

enum class EngineStage : std::uint8_t { probing, installing, starting, warming, ready, failed, unloaded };

struct EngineStatus {
  bool ready = false;
  std::uint8_t percent = 0;
  EngineStage stage = EngineStage::probing;
  std::optional<std::string> error;
  std::optional<std::string> detail;

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

}  // namespace quorva::llm::engine::status
