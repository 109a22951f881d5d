#include "runtime/blocking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace quorva::runtime {

asio::thread_pool& blocking_pool() {
  // Never destroyed: a job may still block (a dialog, a slow disk) when the process exits, and joining it
  // from a static destructor would hang the exit.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

namespace detail {

asio::any_io_executor blocking_executor() {
  return blocking_pool().get_executor();
}

asio::awaitable<void> run_on(asio::any_io_executor target, std::move_only_function<void()> job) {
  // Named, not a temporary in the co_await expression: see the note in io_runtime.hpp.
  auto init = [&target, &job](auto handler) {
    auto home = asio::get_associated_executor(handler);
    asio::any_io_executor work = asio::prefer(home, asio::execution::outstanding_work.tracked);
    asio::post(target, [job = std::move(job), work = std::move(work),
                        handler = asio::any_completion_handler<void()>(std::move(handler))]() mutable {
      job();
      job = nullptr;
      // The tracked work travels with the handler and is released on the home executor: released here, on
      // the pool thread, it could touch an io_context that the resumed caller has already torn down.
      auto home_ex = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(home_ex, [handler = std::move(handler), work = std::move(work)]() mutable {
        auto keep = std::move(work);
        std::move(handler)();
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
}

}  // namespace detail

}  // namespace quorva::runtime
