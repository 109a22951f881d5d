#pragma once
// What goes to llama-server and how its streamed answers are read: the request bodies of "/completion" and
// "/v1/chat/completions", and the per-line rules of the two event streams. Pure functions; the transfer and
// the token channel live in the supervisor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/backend.hpp"
#include "llm/backend_error.hpp"
#include "llm/sampling_config.hpp"
#include "storage/json.hpp"

namespace quorva::llm::server::protocol {

// The context size the server is started with; a larger requested window is only warned about.
inline constexpr std::uint32_t kRunningContext = 8192;

// Body of POST "/completion". Keys come out in ascending byte order when dumped.
nlohmann::json build_completion_body(std::string_view prompt, const SamplingConfig& sampling, bool stream);

// Body of POST "/v1/chat/completions"; logs a warning when the requested context window exceeds the
// running one.
nlohmann::json build_chat_completion_body(std::string_view model_id, const std::vector<ChatMessage>& messages,
                                          const SamplingConfig& sampling, const ChatGenerateOptions& options,
                                          bool stream);

// Adds the set optional sampler fields, and "grammar" or "json_schema" from the grammar text.
void insert_optional_samplers(nlohmann::json& body, const SamplingConfig& sampling);

// The chat's token limit bounded by the context window (4096 when unknown). Never below 1 unless the
// window is 0, which means "no bound known": then at least 256.
std::uint32_t clamp_chat_max_tokens(std::uint32_t requested, std::optional<std::uint32_t> context_window);

// Chat turns from the phone's "messages" array: elements without a text "role" are dropped; a missing
// "content" becomes the empty text. Anything but an array gives no turns.
std::vector<ChatMessage> chat_messages_from_json(const nlohmann::json& messages);

// What one line of a chat event stream means.
struct SseEvent {
  enum class Kind : std::uint8_t {
    skip,   // nothing to pass on
    done,   // the generation is complete
    text,   // `text` is the next fragment
    error,  // the server reported a failure mid-stream; `text` is its message
  };
  Kind kind = Kind::skip;
  std::string text;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// One line of a "/v1/chat/completions" stream. A "data:" payload that is not JSON fails with Internal
// carrying the JSON reader's message.
std::expected<SseEvent, BackendError> parse_sse_line(std::string_view line);

// One line of a "/completion" stream: a fragment to pass on (possibly), then whether the stream ends.
// Malformed lines are skipped.
struct PromptStreamStep {
  std::optional<std::string> text;
  bool finish = false;
  std::optional<std::string> error;  // a failure reported by the server mid-stream; the stream ends

  friend bool operator==(const PromptStreamStep&, const PromptStreamStep&) = default;
};
PromptStreamStep prompt_stream_step(std::string_view line);

// The message of an error answer or error frame: "error"."message" when a text, "error" when a text,
// otherwise the whole text.
std::string error_message_of(const nlohmann::json& envelope, std::string_view whole_text);

// Cuts a response body into lines as chunks arrive: line feed as separator (a carriage return before it
// stays), empty and non-UTF-8 lines skipped, bytes after the last line feed never handed out. Consumed
// bytes are dropped from the front only now and then, so a long stream costs linear time.
class LineFramer {
 public:
  // Calls on_line(std::string_view) for every line completed by `chunk`, in order. on_line returns false to
  // stop; then feed returns false and the rest of the input is ignored.
  template <class F>
  bool feed(std::string_view chunk, F&& on_line) {
    buf_.append(chunk.data(), chunk.size());
    while (true) {
      const std::size_t nl = buf_.find('\n', scan_);
      if (nl == std::string::npos) {
        scan_ = buf_.size();
        break;
      }
      const std::string_view line(buf_.data() + start_, nl - start_);
      start_ = scan_ = nl + 1;
      if (!line.empty() && storage::json::is_valid_utf8(line) && !on_line(line)) return false;
    }
    compact();
    return true;
  }

  // Bytes held for an unfinished line.
  std::size_t pending() const { return buf_.size() - start_; }

 private:
  void compact();

  std::string buf_;
  std::size_t start_ = 0;  // first byte of the unfinished line
  std::size_t scan_ = 0;   // bytes before this hold no line feed past start_
};

}  // namespace quorva::llm::server::protocol
