#pragma once
// The generation contract of a language-model backend. The application state holds exactly one
// implementation behind a shared handle; every operation may be called from any task at the same time.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/backend_error.hpp"
#include "llm/model_info.hpp"
#include "llm/sampling_config.hpp"
#include "runtime/cells.hpp"
#include "runtime/channel.hpp"
#include "storage/json.hpp"

namespace quorva::llm {

// One item of a token stream: a text fragment, or the error after which the stream ends. There is no
// end-of-stream item: the stream has ended when receive() gives std::nullopt.
using TokenItem = std::expected<std::string, BackendError>;
using TokenSender = runtime::ChannelSender<TokenItem>;
// Dropping (or closing) the receiver cancels the generation.
using TokenReceiver = runtime::ChannelReceiver<TokenItem>;
inline constexpr std::size_t kTokenChannelCapacity = 64;

// One turn of a chat. `content` is whatever the phone sent: a text, an array of content parts, null, ...
struct ChatMessage {
  std::string role;
  nlohmann::json content;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Per-chat options from the phone's request. `stop` is carried but not sent: stop strings reach the server
// only through SamplingConfig::stop.
struct ChatGenerateOptions {
  std::vector<nlohmann::json> tools;
  std::optional<std::string> tool_choice;
  std::optional<std::uint32_t> max_thinking_tokens;
  std::optional<std::vector<std::string>> stop;
  std::optional<bool> think_enabled;
  std::optional<std::uint32_t> context_window;
};

// What the bridge tells phones about the engine.
struct Capabilities {
  std::uint32_t capabilities_schema_version = 1;
  bool supports_streaming = false;
  bool supports_vision = false;
  bool supports_audio = false;
  bool supports_tool_calls = false;
  bool supports_thinking = false;
  std::optional<std::uint32_t> max_context_tokens;
  std::string model_family;
  std::string model_quantization;
  std::string chat_template_family;
  bool supports_grammar = false;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;

  // Keys in declaration order; an absent context limit as null.
  void write(storage::json::Writer& w) const;
};

template <class T>
using BackendResult = std::expected<T, BackendError>;

class LlmBackend {
 public:
  virtual ~LlmBackend() = default;

  virtual boost::asio::awaitable<BackendResult<std::vector<ModelInfo>>> list_models() = 0;

  // Completes once the server has answered with its response head; the tokens follow on the receiver.
  virtual boost::asio::awaitable<BackendResult<TokenReceiver>> generate_stream(std::string model_id,
                                                                               std::string prompt,
                                                                               SamplingConfig sampling) = 0;
  virtual boost::asio::awaitable<BackendResult<TokenReceiver>> generate_chat_stream(
      std::string model_id, std::vector<ChatMessage> messages, SamplingConfig sampling,
      ChatGenerateOptions options) = 0;

  virtual Capabilities capabilities() const = 0;
  virtual std::string_view engine_kind() const = 0;
};

// The state's cell holding the backend in use.
using LlmBackendCell = runtime::SharedRw<std::shared_ptr<LlmBackend>>;

}  // namespace quorva::llm
