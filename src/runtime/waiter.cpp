#include "runtime/waiter.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "runtime/io_runtime.hpp"

namespace asio = boost::asio;

namespace quorva::runtime::detail {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

namespace {

// Always posts: completing inline could resume the coroutine inside the cancellation handler being run, and
// resuming clears (destroys) that very handler. The tracked work is released on the home executor, not on the
// waking thread, where releasing it could race with the io_context being torn down.
void complete(Handler handler, asio::any_io_executor work, boost::system::error_code ec) {
  auto home = asio::prefer(work, asio::execution::outstanding_work.untracked);
  asio::post(home, [handler = std::move(handler), work = std::move(work), ec]() mutable {
    auto keep = std::move(work);
    std::move(handler)(ec);
  });
}

class AsyncWaiter final : public Waiter {
 public:
  void wake(boost::system::error_code ec) override {
    std::optional<Handler> handler;
    asio::any_io_executor work;
    {
      std::lock_guard lk(m_);
      if (woken_) return;
      woken_ = true;
      ec_ = ec;
      if (handler_) {
        handler.swap(handler_);
        work = std::exchange(work_, nullptr);
      }
    }
    if (handler) complete(std::move(*handler), std::move(work), ec);
  }

  // Parks the handler, or completes it at once when the waiter was woken before it arrived.
  void park(Handler handler, asio::any_io_executor work) {
    std::unique_lock lk(m_);
    if (woken_) {
      auto ec = ec_;
      lk.unlock();
      complete(std::move(handler), std::move(work), ec);
      return;
    }
    handler_.emplace(std::move(handler));
    work_ = std::move(work);
  }

 private:
  std::mutex m_;
  bool woken_ = false;
  boost::system::error_code ec_;
  std::optional<Handler> handler_;
  // Tracked executor: keeps the awaiting io_context from running out of work while the caller is parked here.
  asio::any_io_executor work_;
};

// Lives in the coroutine's cancellation slot. Holds only weak references: the slot may keep it after the wait
// is over, and the primitive may be gone by then.
struct CancelHandler {
  std::weak_ptr<WaitOwner> owner;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    auto o = owner.lock();
    auto w = waiter.lock();
    if (o && w) o->withdraw(w.get(), asio::error::operation_aborted);
  }
};

}  // namespace

asio::awaitable<void> suspend(std::weak_ptr<WaitOwner> owner, Enqueue enqueue) {
  // Named, not a temporary in the co_await expression: see the note in io_runtime.hpp.
  auto init = [&owner, &enqueue](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    // Erase first: any_completion_handler puts a proxy of its own into the handler's cancellation slot,
    // so our cancellation handler has to go into the erased handler's slot.
    Handler erased(std::move(handler));
    auto waiter = std::make_shared<AsyncWaiter>();
    if (enqueue(waiter)) {
      complete(std::move(erased), std::move(work), {});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(erased);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(CancelHandler{owner, std::weak_ptr<Waiter>(waiter)});
    }
    waiter->park(std::move(erased), std::move(work));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      init, asio::use_awaitable);
}

namespace {

// The deadline's handler; like CancelHandler it holds only weak references.
struct ExpireHandler {
  std::weak_ptr<WaitOwner> owner;
  std::weak_ptr<Waiter> waiter;

  void operator()(boost::system::error_code ec) const {
    if (ec) return;  // the wait ended first and cancelled the timer
    auto o = owner.lock();
    auto w = waiter.lock();
    if (o && w) o->withdraw(w.get(), asio::error::timed_out);
  }
};

}  // namespace

asio::awaitable<bool> suspend_until(std::weak_ptr<WaitOwner> owner, Enqueue enqueue,
                                    std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Armed from inside the enqueue, under the owner's lock, once the waiter is queued: the handler cannot
  // withdraw before there is something to withdraw, and takes the owner's lock itself (never inline).
  Enqueue timed = [&timer, &owner, &enqueue](const std::shared_ptr<Waiter>& w) {
    if (enqueue(w)) return true;
    timer.async_wait(ExpireHandler{owner, std::weak_ptr<Waiter>(w)});
    return false;
  };
  bool settled = true;
  try {
    co_await suspend(owner, std::move(timed));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    settled = false;
  }
  timer.cancel();
  co_return settled;
}

void forbid_on_io_worker(const char* what) {
  if (!on_io_worker()) return;
  std::fprintf(stderr, "fatal: %s called on an io_context worker thread\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorva::runtime::detail
