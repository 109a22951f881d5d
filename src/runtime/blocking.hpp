#pragma once
// The blocking pool: file scans, GGUF reads, archive extraction, key-store calls, short blocking HTTP
// requests and dialogs run here, never on an io_context worker.
//
//   auto bytes = co_await runtime::blocking([&] { return read_whole_file(path); });
//
// `fn` runs on a pool thread while the awaiting coroutine is suspended; the coroutine resumes on its own
// executor once `fn` has returned. The await is not cancellable: it always lasts until `fn` has finished, so
// `fn` may safely refer to the caller's locals. An exception thrown by `fn` is rethrown at the co_await
// (functions that report errors as values simply return them).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
class thread_pool;
}

namespace quorva::runtime {

inline constexpr std::size_t kBlockingThreads = 16;

// The one pool of the process, started on first use with kBlockingThreads threads and kept until exit.
boost::asio::thread_pool& blocking_pool();

namespace detail {
// Runs `job` on `target` and resumes the awaiting coroutine on its own executor afterwards. `job` must not
// throw.
boost::asio::awaitable<void> run_on(boost::asio::any_io_executor target, std::move_only_function<void()> job);
boost::asio::any_io_executor blocking_executor();
// Waits, at most `limit`, until no job started from `context` is still running or handing its caller back;
// false when some still are, and then those jobs hold `context` until the last of them ends (it may be
// destroyed on a pool thread). For the context's owner, which then drops its own reference; nothing may run
// the context after this.
bool wait_pending_jobs(std::shared_ptr<boost::asio::execution_context> context, std::chrono::milliseconds limit);
}  // namespace detail

template <class F>
auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on(detail::blocking_executor(), std::move(job));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    std::move_only_function<void()> job = [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on(detail::blocking_executor(), std::move(job));
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace quorva::runtime
