#pragma once
// The real core's state on a private home with a recording window, a scriptable language-model backend, and
// sessions as the transport gives them to the router: a cancel registry, an outbound queue of 64 and a
// device id. Requests go through the real dispatch table.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/backend.hpp"
#include "network/bridge/router.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {

namespace router = network::bridge::router;
namespace framing = network::bridge::framing;

// A backend whose answers the test chooses; every opened stream's sender is kept for the test to feed.
class ScriptedBackend final : public llm::LlmBackend {
 public:
  struct Opened {
    std::string model_id;
    std::string prompt;                       // prompt streams
    std::vector<llm::ChatMessage> messages;   // chat streams
    llm::SamplingConfig sampling;
    llm::ChatGenerateOptions options;
    bool chat = false;
    llm::TokenSender tokens;
  };

  boost::asio::awaitable<llm::BackendResult<std::vector<llm::ModelInfo>>> list_models() override {
    std::lock_guard lock(mutex_);
    co_return models_;
  }
  boost::asio::awaitable<llm::BackendResult<llm::TokenReceiver>> generate_stream(std::string model_id, std::string prompt,
                                                                                 llm::SamplingConfig sampling) override {
    co_return open(Opened{std::move(model_id), std::move(prompt), {}, std::move(sampling), {}, false, {}});
  }
  boost::asio::awaitable<llm::BackendResult<llm::TokenReceiver>> generate_chat_stream(
      std::string model_id, std::vector<llm::ChatMessage> messages, llm::SamplingConfig sampling,
      llm::ChatGenerateOptions options) override {
    co_return open(Opened{std::move(model_id), {}, std::move(messages), std::move(sampling), std::move(options), true, {}});
  }
  llm::Capabilities capabilities() const override { return {}; }
  // "llama-server" makes the generate handler probe the engine as it does the real one.
  std::string_view engine_kind() const override { return kind_; }
  void set_engine_kind(std::string_view kind) { kind_ = kind; }

  void set_models(llm::BackendResult<std::vector<llm::ModelInfo>> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
  }
  void fail_opens_with(std::optional<llm::BackendError> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
  }
  std::size_t opened_count() const {
    std::lock_guard lock(mutex_);
    return opened_.size();
  }
  Opened opened(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return opened_.at(i);
  }
  // Waits until stream `i` is open and returns its sender.
  llm::TokenSender stream(std::size_t i) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (opened_.size() > i) return opened_[i].tokens;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("stream never opened");
  }

 private:
  llm::BackendResult<llm::TokenReceiver> open(Opened o) {
    std::lock_guard lock(mutex_);
    if (open_error_) {
      opened_.push_back(std::move(o));
      return std::unexpected(*open_error_);
    }
    auto [tx, rx] = runtime::make_channel<llm::TokenItem>(llm::kTokenChannelCapacity);
    o.tokens = tx;
    opened_.push_back(std::move(o));
    return rx;
  }

  mutable std::mutex mutex_;
  std::string_view kind_ = "scripted";
  llm::BackendResult<std::vector<llm::ModelInfo>> models_ = std::vector<llm::ModelInfo>{};
  std::optional<llm::BackendError> open_error_;
  std::vector<Opened> opened_;
};

inline llm::ModelInfo model_info(std::string id) {
  llm::ModelInfo m;
  m.id = id;
  m.name = std::move(id);
  m.family = "llama";
  m.quantization = "Q4_K_M";
  m.context_window = 4096;
  m.size_bytes = 1000;
  return m;
}

// Polls `pred` until it holds; false after the wait.
inline bool soon(const std::function<bool()>& pred, std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

struct TestSession {
  router::SessionCancelFlags cancel_flags = std::make_shared<runtime::AsyncMutex<network::CancelFlags>>();
  std::pair<framing::OutboundSender, framing::OutboundReceiver> queue =
      runtime::make_channel<std::string>(framing::kOutboundCapacity);
  std::optional<std::string> device_id;
  // The session's attestation flag, as the transport gives each session its own.
  runtime::SharedFlag attested = std::make_shared<std::atomic<bool>>(false);

  // A read that outlived its wait: the frame it gets is the one the test reads next.
  std::future<std::optional<std::string>> pending_read;

  // Closing the queue ends a read still waiting, so the session goes without waiting on it.
  ~TestSession() { queue.second.close(); }

  const framing::OutboundSender& outbound() const { return queue.first; }
  const framing::OutboundReceiver& inbound() const { return queue.second; }
};

class HandlerFixture : public ::testing::Test {
 protected:
  explicit HandlerFixture(state::BootOptions boot = {}) {
    state_ = state::AppState::boot(store_, std::move(boot));
    (void)state_->app_handle->set(window_);
    *state_->llm_backend->write_blocking() = backend_;
  }
  ~HandlerFixture() override { rt_.stop(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  std::shared_ptr<TestSession> session(std::optional<std::string> device_id = std::string("phone-a")) {
    auto s = std::make_shared<TestSession>();
    s->device_id = std::move(device_id);
    return s;
  }

  framing::Result<> send(const std::shared_ptr<TestSession>& s, const nlohmann::json& frame) {
    auto context = state_->bridge_runtime_context();
    context.session_attested = s->attested;
    return run(router::dispatch_frame(frame.dump(), context, s->cancel_flags, s->outbound(), s->device_id));
  }

  // The next frame the session queued, within the wait. It waits in receive, as the session's writer does, so a
  // producer that paces itself by the consumer (the image delivery) goes on while the test reads. A read is
  // never raced against a timer: one that ends the wait empty-handed stays pending for the next call, so a frame
  // handed over as the wait ends is not lost.
  static std::optional<nlohmann::json> next(const std::shared_ptr<TestSession>& s,
                                            std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    if (!s->pending_read.valid())
      s->pending_read = std::async(std::launch::async, [rx = s->inbound()] { return rx.receive_blocking(); });
    if (s->pending_read.wait_for(wait) != std::future_status::ready) return std::nullopt;
    auto got = s->pending_read.get();
    if (!got) return std::nullopt;
    return nlohmann::json::parse(*got);
  }

  static bool quiet(const std::shared_ptr<TestSession>& s,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    return !next(s, wait).has_value();
  }

  void set_active(std::optional<std::string> id) { *state_->active_llm_model_id->write_blocking() = std::move(id); }
  std::optional<std::string> active() { return *state_->active_llm_model_id->read_blocking(); }

  std::size_t replay_count() { return state_->generate_replays->lock_blocking()->size(); }

  TempHome home_;
  std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
  runtime::IoRuntime rt_{3};
  std::shared_ptr<RecordingAppHandle> window_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  std::shared_ptr<state::AppState> state_;
};

}  // namespace quorva::testing
