#pragma once
// The backend for the local llama-server: a thin HTTP client of the running server. Starting and watching the
// server belong to the engine, not to this module.
//
// Each generation runs its HTTP transfer on a thread of its own (never on the io workers or the blocking
// pool: a generation may last minutes). The thread feeds the token channel and waits while the channel is
// full, so a slow reader stops the socket reads and the server's writes. Dropping the receiver ends the
// transfer and closes the connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "llm/backend.hpp"
#include "llm/server/engine_endpoints.hpp"
#include "runtime/cells.hpp"

namespace quorva::llm::server::supervisor {

// Where the local server listens and how its HTTP client is built. Tests replace it.
struct LlamaServerEndpoint {
  std::string host = std::string(kEngineHost);
  std::uint16_t port = kEnginePort;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds total_timeout{600'000};  // connect to the last byte, streamed bodies included
};

class LlamaServerBackend final : public LlmBackend {
 public:
  // list_models scans the model directories of the live `settings`; without them, the default models
  // directory.
  explicit LlamaServerBackend(LlamaServerEndpoint endpoint = {},
                              runtime::SharedRw<config::DesktopSettings> settings = nullptr);

  boost::asio::awaitable<BackendResult<std::vector<ModelInfo>>> list_models() override;
  boost::asio::awaitable<BackendResult<TokenReceiver>> generate_stream(std::string model_id, std::string prompt,
                                                                       SamplingConfig sampling) override;
  boost::asio::awaitable<BackendResult<TokenReceiver>> generate_chat_stream(std::string model_id,
                                                                            std::vector<ChatMessage> messages,
                                                                            SamplingConfig sampling,
                                                                            ChatGenerateOptions options) override;
  Capabilities capabilities() const override;
  std::string_view engine_kind() const override { return "llama-server"; }

  const LlamaServerEndpoint& endpoint() const { return endpoint_; }
  std::uint16_t port() const { return endpoint_.port; }

  // Transfer threads of this backend still running (a stream whose receiver is gone ends within ~100 ms).
  std::size_t active_streams() const { return active_->load(); }

 private:
  enum class StreamKind : std::uint8_t { prompt, chat };
  boost::asio::awaitable<BackendResult<TokenReceiver>> start_stream(StreamKind kind, std::string path,
                                                                    std::string body);

  LlamaServerEndpoint endpoint_;
  runtime::SharedRw<config::DesktopSettings> settings_;
  std::shared_ptr<std::atomic<std::size_t>> active_;
};

// The sampling record adjusted for the model's family before every request: Gemma 4 gets a repeat penalty
// of at least 1.15, and each family's extra stop strings are appended once.
SamplingConfig apply_per_family_sampler(std::string_view model_id, SamplingConfig sampling);

}  // namespace quorva::llm::server::supervisor
