#include "runtime/http/stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/http/transfer.hpp"

namespace quorva::runtime::http {
namespace {

// A transfer thread waits a while for the next stream once its own has ended, so a chat usually starts on a
// thread that is already there instead of paying for a new one (most of a millisecond on a busy host). Each
// stream still has a thread to itself: one that finds no idle thread starts a new one.
class StreamThreads {
 public:
  static constexpr std::chrono::seconds kIdleWait{60};

  void run(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(m_);
      if (idle_ > waiting_.size()) {
        waiting_.push_back(std::move(job));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      park();
    }).detach();
  }

 private:
  void park() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kIdleWait, [&] { return !waiting_.empty(); });
      --idle_;
      if (!got) return;
      auto job = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the stream's handler goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> waiting_;
  std::size_t idle_ = 0;
};

// Never destroyed: parked threads may still wait on it while the process exits.
StreamThreads& stream_threads() {
  static auto* threads = new StreamThreads;
  return *threads;
}

}  // namespace

void run_stream(const StreamRequest& request, const Options& options, StreamHandler& handler) {
  StreamEnd end;
  bool streaming = false;
  detail::Hooks hooks;
  hooks.on_head = [&](const Head& head) {
    streaming = head.success();
    handler.on_head(head);
    return true;
  };
  hooks.on_body = [&](std::string_view bytes) {
    if (streaming) return handler.on_body(bytes);
    const std::size_t room = kStreamErrorBodyCap - end.error_body.size();
    end.error_body.append(bytes.substr(0, std::min(bytes.size(), room)));
    return bytes.size() <= room;
  };
  detail::Transfer transfer(options, std::move(hooks));
  detail::Call call;
  call.url = request.url;
  call.post_body = request.body ? &*request.body : nullptr;
  call.headers = request.headers;
  call.http1 = true;
  call.acknowledge_reads = true;
  auto done = transfer.perform_polling(call, [&] { return handler.abandoned(); }, kStreamPoll);
  end.head = transfer.head();
  // Ended by the handler, or by the error body's cap (the cut body is still the message).
  if (!done && done.error().kind != Error::Kind::sink && done.error().kind != Error::Kind::cancelled)
    end.error = std::move(done.error());
  handler.on_end(std::move(end));
}

std::expected<void, Error> start_stream(StreamRequest request, Options options,
                                        std::shared_ptr<StreamHandler> handler) {
  try {
    stream_threads().run([request = std::move(request), options = std::move(options), handler]() mutable {
      run_stream(request, options, *handler);
      handler.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{Error::Kind::setup, 0, 0, e.what()});
  }
  return {};
}

}  // namespace quorva::runtime::http
