#include "llm/server/supervisor.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "diagnostics/log.hpp"
#include "llm/model_sampler_presets.hpp"
#include "llm/server/protocol.hpp"
#include "llm/server/scan.hpp"
#include "runtime/blocking.hpp"
#include "runtime/set_once.hpp"

namespace quorva::llm::server::supervisor {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::supervisor";
constexpr std::string_view kCompletionPath = "/completion";
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kMalformedFrame = "engine emitted malformed sse frame";
// Text from a phone may hold broken UTF-8; it is sent with U+FFFD in place of the bad bytes.
constexpr auto kReplaceBadUtf8 = nlohmann::json::error_handler_t::replace;
// How long a transfer waiting on a silent server takes to notice that its receiver is gone.
constexpr int kReceiverPollMs = 100;
// Only the first MiB of an error answer is read for its message.
constexpr std::size_t kErrorBodyCap = 1 << 20;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Counts a transfer thread from before its start to its very end.
class ActiveGuard {
 public:
  explicit ActiveGuard(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) {}
  ~ActiveGuard() { n_->fetch_sub(1); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

struct Transfer {
  bool chat = false;
  std::string url;
  std::string path;
  std::string body;
  long connect_timeout_ms = 0;
  long total_timeout_ms = 0;
  TokenSender tx;
  // Set once the response head is known: nothing for a 2xx stream, else why the call fails.
  runtime::SetOnce<std::optional<BackendError>> head;

  // Owned by the transfer thread from here on.
  CURL* easy = nullptr;
  long status = 0;
  bool head_seen = false;
  bool streaming = false;
  bool ended = false;  // the stream finished on purpose (end frame, error item, receiver gone)
  std::string error_body;
  protocol::LineFramer framer;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool send(TokenItem item) { return tx.send_blocking(std::move(item)).has_value(); }

  // False ends the stream.
  bool on_line(std::string_view line) {
    if (chat) {
      auto ev = protocol::parse_sse_line(line);
      if (!ev) {
        send(std::unexpected(BackendError::internal(std::string(kMalformedFrame))));
        return false;
      }
      switch (ev->kind) {
        case protocol::SseEvent::Kind::Skip: return true;
        case protocol::SseEvent::Kind::Done: return false;
        case protocol::SseEvent::Kind::Text: return send(std::move(ev->text));
        case protocol::SseEvent::Kind::Error: return fail_mid_stream(ev->text);
      }
      return false;
    }
    auto step = protocol::prompt_stream_step(line);
    if (step.error) return fail_mid_stream(*step.error);
    if (step.text && !send(std::move(*step.text))) return false;
    return !step.finish;
  }

  // A failure frame ends the stream with an error item, so it never looks like a completed generation.
  bool fail_mid_stream(const std::string& message) {
    log::warn(kTarget, "engine reported an error mid-stream",
              {{"endpoint", path}, {"error_excerpt", message.substr(0, 200)}});
    send(std::unexpected(classify_server_error(message)));
    return false;
  }

  std::string error_text(CURLcode rc) const { return errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc); }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (t->head_seen || (line != "\r\n" && line != "\n")) return len;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // an interim answer; the real head follows
  t->status = code;
  t->head_seen = true;
  if (code >= 200 && code < 300) {
    t->streaming = true;
    t->head.set(std::nullopt);
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->streaming) {
    const std::size_t room = kErrorBodyCap - t->error_body.size();
    t->error_body.append(data, std::min(len, room));
    if (len > room) {
      t->ended = true;
      return 0;
    }
    return len;
  }
  if (t->ended) return 0;
  if (!t->framer.feed(std::string_view(data, len), [t](std::string_view line) { return t->on_line(line); })) {
    t->ended = true;
    return 0;
  }
  return len;
}

// Runs one transfer to its end on the calling (dedicated) thread.
CURLcode perform(Transfer& t) {
  CURLM* multi = curl_multi_init();
  t.easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A large chat body would otherwise wait for "100 Continue" first.
  headers = curl_slist_append(headers, "Expect:");
  if (!multi || !t.easy || !headers) {
    if (t.easy) curl_easy_cleanup(t.easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    t.easy = nullptr;
    return CURLE_OUT_OF_MEMORY;
  }
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, t.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.total_timeout_ms);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    result = CURLE_FAILED_INIT;
  } else {
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        break;
      }
      // The receiver went away while the server was silent (a long prompt being read, say).
      if (t.tx.is_closed()) {
        t.ended = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kReceiverPollMs, nullptr);
    }
    curl_multi_remove_handle(multi, e);
  }
  curl_easy_cleanup(e);
  t.easy = nullptr;
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return result;
}

void run_transfer(const std::shared_ptr<Transfer>& t) {
  const CURLcode rc = perform(*t);
  if (!t->head_seen) {
    t->head.set(map_transport_error(transport_failure_from_curl(rc, t->errbuf)));
  } else if (t->streaming) {
    if (!t->ended && rc != CURLE_OK) t->send(std::unexpected(BackendError::internal(t->error_text(rc))));
  } else {
    // A body cut short by our own cap is still read; one that failed to arrive counts as empty.
    const bool body_ok = rc == CURLE_OK || t->ended;
    t->head.set(backend_error_from_response(t->status, body_ok ? std::string_view(t->error_body) : "", t->path));
  }
  t->tx.close();
}

}  // namespace

LlamaServerBackend::LlamaServerBackend(LlamaServerEndpoint endpoint,
                                       runtime::SharedRw<config::DesktopSettings> settings)
    : endpoint_(std::move(endpoint)),
      settings_(std::move(settings)),
      active_(std::make_shared<std::atomic<std::size_t>>(0)) {
  init_curl_once();
}

boost::asio::awaitable<BackendResult<std::vector<ModelInfo>>> LlamaServerBackend::list_models() {
  config::DesktopSettings settings;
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
  auto t = std::make_shared<Transfer>();
  t->chat = kind == StreamKind::chat;
  t->url = "http://" + endpoint_.host + ":" + std::to_string(endpoint_.port) + path;
  t->path = std::move(path);
  t->body = std::move(body);
  t->connect_timeout_ms = static_cast<long>(endpoint_.connect_timeout.count());
  t->total_timeout_ms = static_cast<long>(endpoint_.total_timeout.count());
  t->tx = std::move(tx);

  active_->fetch_add(1);
  try {
    std::thread([t, active = active_] {
      ActiveGuard guard(active);
      run_transfer(t);
    }).detach();
  } catch (const std::system_error& e) {
    active_->fetch_sub(1);
    co_return std::unexpected(BackendError::internal(e.what()));
  }

  // If this coroutine is cancelled here, `rx` goes with it and the transfer thread stops on its own.
  std::optional<BackendError> failure = co_await t->head.wait();
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(rx);
}

SamplingConfig apply_per_family_sampler(std::string_view model_id, SamplingConfig sampling) {
  using model_sampler_presets::SamplerPresetFamily;
  if (!model_id.empty() && model_sampler_presets::detect_model_family(model_id) == SamplerPresetFamily::Gemma4 &&
      (!sampling.repeat_penalty || *sampling.repeat_penalty < 1.15f)) {
    sampling.repeat_penalty = 1.15f;
  }
  auto extra = model_sampler_presets::extra_stop_tokens_for_model(model_id);
  if (extra.empty()) return sampling;
  std::vector<std::string> stop = sampling.stop.value_or(std::vector<std::string>{});
  for (auto& s : extra)
    if (std::find(stop.begin(), stop.end(), s) == stop.end()) stop.push_back(std::move(s));
  sampling.stop = std::move(stop);
  return sampling;
}

}  // namespace quorva::llm::server::supervisor
