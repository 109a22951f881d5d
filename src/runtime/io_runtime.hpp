#pragma once
// The async run time: one io_context run by a few worker threads. Commands and background services run on it
// as coroutines (boost::asio::awaitable). Nothing may block a worker: blocking work goes through
// runtime::blocking (runtime/blocking.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace quorva::runtime {

class IoRuntime {
 public:
  static constexpr std::size_t kDefaultWorkers = 4;
  static constexpr std::chrono::milliseconds kDefaultJobWait{10'000};

  // Starts `workers` threads (at least one) running the context until stop(). `job_wait` bounds how long the
  // destructor waits for blocking jobs (runtime::blocking) still running.
  explicit IoRuntime(std::size_t workers = kDefaultWorkers, std::chrono::milliseconds job_wait = kDefaultJobWait);
  // stop(), then waits for the blocking jobs started from this run time to end, then destroys the context and
  // with it every coroutine still suspended on it. A job still running after `job_wait` keeps the context
  // (stopped, never run again) alive until it ends, so it can hand its caller back safely; whatever the job's
  // own function refers to is its caller's to keep alive or to stop first. A task parked on one of the async
  // primitives keeps work counted on the context, so such a primitive must be destroyed before the run time
  // (or never: both normally live as long as the process).
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor() const;
  std::size_t worker_count() const;

  // Runs `fn` on a worker.
  void post(std::move_only_function<void()> fn);

  // Starts `task` as a detached coroutine on the workers. Nobody waits for it; an exception escaping it is
  // logged (cancellation at debug level, anything else as an error) and the process goes on.
  void spawn(boost::asio::awaitable<void> task);

  // Stops the context and joins the workers; pending work is abandoned. Idempotent. Must not be called from
  // one of this run time's workers (it would join itself).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True on a worker thread of any IoRuntime. Blocking waits (lock_blocking, send_blocking, ...) refuse to run
// there.
bool on_io_worker();

}  // namespace quorva::runtime
