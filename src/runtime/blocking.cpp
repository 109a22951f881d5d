#include "runtime/blocking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace asio = boost::asio;

namespace quorva::runtime {

asio::thread_pool& blocking_pool() {
  // Never destroyed: a job may still block (a dialog, a slow disk) when the process exits, and joining it
  // from a static destructor would hang the exit.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

namespace detail {

namespace {

// Counts the jobs whose caller waits on one execution context, so that context's owner can let them end
// before the context goes: a job that finishes later would hand its caller back to a destroyed context. The
// count is shared with the jobs, since a context whose owner does not wait may be gone when a job ends; an
// owner that stops waiting leaves the context in `held` for the last job to release.
struct PendingCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
  std::shared_ptr<asio::execution_context> held;

  void begin() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void end() {
    std::shared_ptr<asio::execution_context> last;
    {
      std::lock_guard lock(mutex);
      if (--count == 0) {
        idle.notify_all();
        last = std::move(held);
      }
    }
    // Outside the lock: destroying the context destroys the PendingJobs service and the handlers it holds.
    last.reset();
  }
  bool wait_idle_or_hold(std::chrono::milliseconds limit, std::shared_ptr<asio::execution_context> context) {
    std::unique_lock lock(mutex);
    if (idle.wait_for(lock, limit, [&] { return count == 0; })) return true;
    held = std::move(context);
    return false;
  }
};

class PendingJobs final : public asio::execution_context::service {
 public:
  using key_type = PendingJobs;
  static inline asio::execution_context::id id;

  explicit PendingJobs(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  const std::shared_ptr<PendingCount> count = std::make_shared<PendingCount>();

 private:
  void shutdown() override {}
};

}  // namespace

asio::any_io_executor blocking_executor() {
  return blocking_pool().get_executor();
}

asio::awaitable<void> run_on(asio::any_io_executor target, std::move_only_function<void()> job) {
  // Named, not a temporary in the co_await expression: see the note in io_runtime.hpp.
  auto init = [&target, &job](auto handler) {
    auto home = asio::get_associated_executor(handler);
    asio::any_io_executor work = asio::prefer(home, asio::execution::outstanding_work.tracked);
    auto pending = asio::use_service<PendingJobs>(asio::query(work, asio::execution::context)).count;
    pending->begin();
    asio::post(target, [job = std::move(job), work = std::move(work), pending,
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
      pending->end();  // after the hand-back: the owner waiting on this may destroy the context now
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
}

bool wait_pending_jobs(std::shared_ptr<asio::execution_context> context, std::chrono::milliseconds limit) {
  if (!asio::has_service<PendingJobs>(*context)) return true;
  const auto pending = asio::use_service<PendingJobs>(*context).count;
  return pending->wait_idle_or_hold(limit, std::move(context));
}

}  // namespace detail

}  // namespace quorva::runtime
