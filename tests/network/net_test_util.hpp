#pragma once
// Small helpers of the network tests: run a coroutine to completion, capture log events.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/log.hpp"

namespace quorva::testing {

template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return fut.get();
}

template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  return run_on(ctx, std::move(task));
}

// Records every log event while alive.
class LogCapture {
 public:
  LogCapture() {
    log::set_capture_hook([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { log::set_capture_hook(nullptr); }

  std::vector<log::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<log::Record> with_message(std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  static std::string field(const log::Record& r, std::string_view name) {
    for (const auto& [k, v] : r.fields)
      if (k == name) return v;
    return "<absent>";
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

}  // namespace quorva::testing
