/*
 * Runs one shared io_context on a fixed set of threads and takes in plain functions and coroutines
 * for them. A work guard keeps the threads running while idle, until stop() drops it, stops the
 * context and joins them. The destructor calls stop() first and then waits a limited time for
 * blocking jobs that share ownership of the context.
 */
#include "runtime/io_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"

namespace asio = boost::asio;

namespace quorva::runtime {

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::runtime";

thread_local bool t_on_worker = false;

// Completion handler of spawn(): a null pointer means the coroutine returned normally.
void report_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) {
      log::debug(kTarget, "task cancelled");
    } else {
      log::error(kTarget, "task failed", {{"error", std::string(err.what())}});
    }
  } catch (const std::exception& err) {
    log::error(kTarget, "task failed", {{"error", std::string(err.what())}});
  } catch (...) {
    log::error(kTarget, "task failed", {{"error", "unknown exception"}});
  }
}

}  // namespace

struct IoRuntime::Impl {
  // Shared: blocking jobs still running when the owner gives up waiting for them keep it (see ~IoRuntime).
  std::shared_ptr<asio::io_context> ctx;
  // Without this, run() would return as soon as no work was left and the workers would end. It is
  // built from ctx, so it must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx->get_executor()};
  std::vector<std::thread> workers;
  std::chrono::milliseconds job_wait;
  std::mutex stop_mutex;
  bool stopped = false;

  Impl(std::size_t n, std::chrono::milliseconds wait)
      : ctx(std::make_shared<asio::io_context>(static_cast<int>(n))), job_wait(wait) {}
};

IoRuntime::IoRuntime(std::size_t workers, std::chrono::milliseconds job_wait)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers, job_wait)) {
  const std::size_t n = workers == 0 ? 1 : workers;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The plain pointer is enough: stop() joins these threads before Impl gives up its share of
    // the context.
    impl_->workers.emplace_back([ctx = impl_->ctx.get()] {
      t_on_worker = true;
      ctx->run();
    });
  }
}

IoRuntime::~IoRuntime() {
  stop();
  // A job ending later posts its caller back into the context: past the wait, the jobs own the context and
  // the last one to end destroys it.
  if (!detail::wait_pending_jobs(impl_->ctx, impl_->job_wait))
    log::warn(kTarget, "run time destroyed with blocking jobs still running",
              {{"waited_ms", impl_->job_wait.count()}});
}

asio::io_context& IoRuntime::context() {
  return *impl_->ctx;
}

asio::any_io_executor IoRuntime::executor() const {
  return impl_->ctx->get_executor();
}

std::size_t IoRuntime::worker_count() const {
  return impl_->workers.size();
}

// `fn` is queued even when the caller is a worker. It must not throw: an exception would leave
// run() and end the process, while spawn() logs one.
void IoRuntime::post(std::move_only_function<void()> fn) {
  asio::post(*impl_->ctx, [fn = std::move(fn)]() mutable { fn(); });
}

void IoRuntime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(*impl_->ctx, std::move(task), report_task_end);
}

void IoRuntime::stop() {
  // Held through the joins, so a second caller returns only once the workers have ended.
  std::lock_guard lk(impl_->stop_mutex);
  if (impl_->stopped) return;
  for (const auto& t : impl_->workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      std::fprintf(stderr, "fatal: IoRuntime::stop called on its own worker\n");
      std::abort();
    }
  }
  impl_->stopped = true;
  impl_->guard.reset();
  // Resetting the guard alone would let run() go on until the queued work was done; this makes it
  // return early.
  impl_->ctx->stop();
  for (auto& t : impl_->workers) t.join();
}

bool on_io_worker() {
  return t_on_worker;
}

}  // namespace quorva::runtime
