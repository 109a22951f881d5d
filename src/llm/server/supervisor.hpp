#pragma once
// The backend for the local llama-server.

#include <chrono>
#include <cstdint>
#include <string>

#include "llm/backend.hpp"

namespace quorva::llm::server::supervisor {

// Where the local server listens and how its HTTP client is built. Tests replace it.
struct LlamaServerEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 11435;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds total_timeout{600'000};  // connect to the last byte, streamed bodies included
};

class LlamaServerBackend final : public LlmBackend {
 public:
  explicit LlamaServerBackend(LlamaServerEndpoint endpoint = {}) : endpoint_(std::move(endpoint)) {}
  EngineKind engine_kind() const override { return EngineKind::llama_server; }
  const LlamaServerEndpoint& endpoint() const { return endpoint_; }

 private:
  LlamaServerEndpoint endpoint_;
};

}  // namespace quorva::llm::server::supervisor
