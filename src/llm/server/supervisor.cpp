/*
 * Turns one generation into an HTTP request to the local llama-server and the reply into a channel
 * of token items. The two generate calls adjust the sampling, build a JSON body and meet in one
 * start step, which gives the sending end to a handler on the transfer thread and then waits for
 * the response head. An error known by then is returned from the call itself; a later one travels
 * through the channel as its last item. Model listing scans the disk instead of asking the server.
 */
#include "llm/server/supervisor.hpp"

#include <algorithm>

#include "diagnostics/log.hpp"
#include "llm/model_sampler_presets.hpp"
#include "llm/server/protocol.hpp"
#include "llm/server/scan.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/stream.hpp"
#include "runtime/set_once.hpp"

namespace quorva::llm::server::supervisor {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::supervisor";
constexpr std::string_view kCompletionPath = "/completion";
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kMalformedFrame = "engine emitted malformed sse frame";
// Text from a phone may hold broken UTF-8; it is sent with U+FFFD in place of the bad bytes.
constexpr auto kReplaceBadUtf8 = nlohmann::json::error_handler_t::replace;

// Counts a transfer thread from before its start to its very end.
class ActiveGuard {
 public:
  // Adopts a count the caller has already added and only takes it off again, so every construction
  // needs a fetch_add before it.
  explicit ActiveGuard(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) {}
  ~ActiveGuard() { n_->fetch_sub(1); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

// The reader's side of one generation's HTTP stream; its methods run on the transfer thread.
class Transfer final : public runtime::http::StreamHandler {
 public:
  Transfer(bool chat, std::string path, TokenSender tx, std::shared_ptr<std::atomic<std::size_t>> active)
      : chat_(chat), path_(std::move(path)), tx_(std::move(tx)), active_(std::move(active)) {}

  // Set once the response head is known: nothing for a 2xx stream, else why the call fails.
  runtime::SetOnce<std::optional<BackendError>> head;

  // A failure status leaves head unset here, because its error is built from the response body,
  // which is complete only in on_end.
  void on_head(const runtime::http::Head& h) override {
    if (h.success()) head.set(std::nullopt);
  }

  bool on_body(std::string_view bytes) override {
    if (ended_) return false;
    // The framer turns chunks into lines for on_line. A false from there stops the feed and,
    // through this return value, the transfer.
    if (!framer_.feed(bytes, [this](std::string_view line) { return on_line(line); })) {
      ended_ = true;
      return false;
    }
    return true;
  }

  // The receiver went away, perhaps while the server was silent (a long prompt being read, say).
  bool abandoned() override { return tx_.is_closed(); }

  // Settles head on the paths on_head left open, so the waiting coroutine wakes whatever happens:
  // no head at all, or a head with a failure status.
  void on_end(runtime::http::StreamEnd end) override {
    if (!end.head) {
      const auto failure = end.error ? transport_failure_from_curl(end.error->curl_code, end.error->detail)
                                     : TransportFailure{false, "stream ended before an answer"};
      head.set(map_transport_error(failure));
    } else if (end.head->success()) {
      // Head is already settled as success, so the error can only go through the channel. After a
      // deliberate stop ended_ is true and an error caused by stopping is not reported; without
      // the test a finished reply could end in an error item.
      if (!ended_ && end.error) send(std::unexpected(BackendError::internal(end.error->detail)));
    } else {
      // A body cut short by our own cap is still read; one that failed to arrive counts as empty.
      head.set(backend_error_from_response(end.head->status, end.error ? std::string_view() : end.error_body,
                                           path_));
    }
    // Comes after the last possible send, since closing is what tells the reader that no more
    // items follow.
    tx_.close();
  }

 private:
  // Waits while the channel is full; false means the receiver is gone.
  bool send(TokenItem item) { return tx_.send_blocking(std::move(item)).has_value(); }

  // False ends the stream.
  bool on_line(std::string_view line) {
    if (chat_) {
      auto ev = protocol::parse_sse_line(line);
      if (!ev) {
        send(std::unexpected(BackendError::internal(std::string(kMalformedFrame))));
        return false;
      }
      switch (ev->kind) {
        case protocol::SseEvent::Kind::skip: return true;
        // The end frame returns false as an error does, yet sends nothing, so the reader sees a
        // plain close.
        case protocol::SseEvent::Kind::done: return false;
        case protocol::SseEvent::Kind::text: return send(std::move(ev->text));
        case protocol::SseEvent::Kind::error: return fail_mid_stream(ev->text);
      }
      return false;
    }
    // The order matters for a last frame with both text and the finish mark: with text "ab" and
    // finish set, "ab" is sent first and only then does the false end the stream.
    auto step = protocol::prompt_stream_step(line);
    if (step.error) return fail_mid_stream(*step.error);
    if (step.text && !send(std::move(*step.text))) return false;
    return !step.finish;
  }

  // A failure frame ends the stream with an error item, so it never looks like a completed generation.
  bool fail_mid_stream(const std::string& message) {
    log::warn(kTarget, "engine reported an error mid-stream",
              {{"endpoint", path_}, {"error_excerpt", message.substr(0, 200)}});
    send(std::unexpected(classify_server_error(message)));
    return false;
  }

  bool chat_;
  std::string path_;
  TokenSender tx_;
  ActiveGuard active_;
  bool ended_ = false;  // the stream finished on purpose (end frame, error item, receiver gone)
  protocol::LineFramer framer_;
};

}  // namespace

LlamaServerBackend::LlamaServerBackend(LlamaServerEndpoint endpoint,
                                       runtime::SharedRw<config::DesktopSettings> settings)
    : endpoint_(std::move(endpoint)),
      settings_(std::move(settings)),
      active_(std::make_shared<std::atomic<std::size_t>>(0)) {}

boost::asio::awaitable<BackendResult<std::vector<ModelInfo>>> LlamaServerBackend::list_models() {
  config::DesktopSettings settings;
  // The settings are copied out, so the read access is released before the scan moves to the
  // blocking pool.
  if (settings_) settings = *co_await settings_->read();
  co_return co_await runtime::blocking([&settings]() -> BackendResult<std::vector<ModelInfo>> {
    try {
      return scan::scan_models(sidecar::ModelPlaces::of(settings));
    } catch (const std::exception& e) {
      return std::unexpected(BackendError::internal(e.what()));
    }
  });
}

Capabilities LlamaServerBackend::capabilities() const {
  Capabilities c;
  c.capabilities_schema_version = 1;
  c.supports_streaming = true;
  c.supports_vision = false;
  c.supports_audio = false;
  c.supports_tool_calls = true;
  c.supports_thinking = false;
  c.max_context_tokens = 8192;
  c.supports_grammar = true;
  return c;
}

boost::asio::awaitable<BackendResult<TokenReceiver>> LlamaServerBackend::generate_stream(std::string model_id,
                                                                                         std::string prompt,
                                                                                         SamplingConfig sampling) {
  sampling = apply_per_family_sampler(model_id, std::move(sampling));
  // Compact output with non-ASCII text kept as it is. With the default error handler, dump would
  // throw on broken UTF-8.
  std::string body = protocol::build_completion_body(prompt, sampling, true).dump(-1, ' ', false, kReplaceBadUtf8);
  return start_stream(StreamKind::prompt, std::string(kCompletionPath), std::move(body));
}

boost::asio::awaitable<BackendResult<TokenReceiver>> LlamaServerBackend::generate_chat_stream(
    std::string model_id, std::vector<ChatMessage> messages, SamplingConfig sampling,
    ChatGenerateOptions options) {
  sampling = apply_per_family_sampler(model_id, std::move(sampling));
  std::string body =
      protocol::build_chat_completion_body(model_id, messages, sampling, options, true)
          .dump(-1, ' ', false, kReplaceBadUtf8);
  return start_stream(StreamKind::chat, std::string(kChatPath), std::move(body));
}

boost::asio::awaitable<BackendResult<TokenReceiver>> LlamaServerBackend::start_stream(StreamKind kind,
                                                                                      std::string path,
                                                                                      std::string body) {
  auto [tx, rx] = runtime::make_channel<TokenItem>(kTokenChannelCapacity);
  runtime::http::StreamRequest request;
  request.url = "http://" + endpoint_.host + ":" + std::to_string(endpoint_.port) + path;
  request.body = std::move(body);
  request.headers = {"Content-Type: application/json"};
  runtime::http::Options options;
  options.connect_timeout = endpoint_.connect_timeout;
  options.total_timeout = endpoint_.total_timeout;
  options.follow_redirects = false;
  options.allow_loopback_http = true;

  // Counted before the handler exists, because its guard takes one off when the last owner of the
  // Transfer lets go, also when the start fails and no stream runs.
  active_->fetch_add(1);
  auto t = std::make_shared<Transfer>(kind == StreamKind::chat, std::move(path), std::move(tx), active_);
  if (auto started = runtime::http::start_stream(std::move(request), std::move(options), t); !started)
    co_return std::unexpected(BackendError::internal(started.error().detail));

  // If this coroutine is cancelled here, `rx` goes with it and the transfer thread stops on its own.
  std::optional<BackendError> failure = co_await t->head.wait();
  // A failure returns without the receiver, which is dropped with this frame; on success text may
  // already be flowing into the channel.
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(rx);
}

SamplingConfig apply_per_family_sampler(std::string_view model_id, SamplingConfig sampling) {
  using model_sampler_presets::SamplerPresetFamily;
  // An unset penalty or 1.0 becomes 1.15, while 1.3 stays as the caller chose it.
  if (!model_id.empty() && model_sampler_presets::detect_model_family(model_id) == SamplerPresetFamily::Gemma4 &&
      (!sampling.repeat_penalty || *sampling.repeat_penalty < 1.15f)) {
    sampling.repeat_penalty = 1.15f;
  }
  auto extra = model_sampler_presets::extra_stop_tokens_for_model(model_id);
  if (extra.empty()) return sampling;
  // With stops ["a"] and extras ["a", "b"] the result is ["a", "b"], the caller's entries first. A
  // model without extras has returned above, leaving an unset list unset.
  std::vector<std::string> stop = sampling.stop.value_or(std::vector<std::string>{});
  for (auto& s : extra)
    if (std::find(stop.begin(), stop.end(), s) == stop.end()) stop.push_back(std::move(s));
  sampling.stop = std::move(stop);
  return sampling;
}

}  // namespace quorva::llm::server::supervisor
