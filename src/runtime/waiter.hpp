#pragma once
// The suspension machinery shared by the async primitives (mutex, rw-lock, channels, cells). Not for direct
// use.
//
// A primitive keeps its state behind a std::mutex in an object derived from WaitOwner (always held by
// std::shared_ptr). A caller that must wait queues a Waiter under that mutex together with the primitive's
// own per-waiter record (what it waits for, what it was given), then suspends (suspend) or blocks
// (BlockingWaiter::wait). Whoever settles the wait fills the record and takes the waiter off the queue under
// the lock, and calls wake() after releasing it (WakeList does that ordering).
//
// Cancellation: suspend honours the asio cancellation slot of the awaiting coroutine (any cancellation type).
// The slot handler asks the owner to withdraw the waiter; if it was still queued it is woken with
// operation_aborted and the await throws boost::system::system_error(operation_aborted). A waiter already
// settled when cancellation arrives completes normally: the outcome (a lock, a value) is never lost.
// The waiter is queued only from inside the suspension, after the coroutine's last chance to throw before
// suspending, so a queued waiter always has a coroutine that will be resumed.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorva::runtime::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called exactly once, never with the owner's lock held.
  virtual void wake(boost::system::error_code ec) = 0;
};

class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  // Called from a cancellation slot or a wait's deadline: if `waiter` is still queued, take it off (and hand
  // on whatever its leaving unblocks), then wake it with `why` (operation_aborted, timed_out). Does nothing if
  // it was already settled.
  virtual void withdraw(Waiter* waiter, boost::system::error_code why) = 0;
};

// Waiters to wake once the owner's lock is released. Declare it before the lock guard so that it is destroyed
// after the guard.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() {
    for (auto& [w, ec] : items_) w->wake(ec);
  }
  void add(std::shared_ptr<Waiter> w, boost::system::error_code ec = {}) {
    items_.emplace_back(std::move(w), ec);
  }

 private:
  std::vector<std::pair<std::shared_ptr<Waiter>, boost::system::error_code>> items_;
};

// Under the owner's lock: settles the wait at once (returns true) or queues the given waiter (returns false).
using Enqueue = std::move_only_function<bool(const std::shared_ptr<Waiter>&)>;

// Suspends the awaiting coroutine, runs `enqueue`, and resumes on the coroutine's executor once the waiter is
// woken (at once when `enqueue` returned true). Throws system_error when woken with an error
// (operation_aborted after cancellation).
boost::asio::awaitable<void> suspend(std::weak_ptr<WaitOwner> owner, Enqueue enqueue);

// As suspend, but a waiter still queued at `deadline` is withdrawn: returns false then. A wait settled before
// the deadline returns true, also when the deadline passes while the outcome is on its way to the coroutine,
// so a value or a lock handed over is never lost to the time limit. A deadline already past still takes what
// `enqueue` can settle at once.
boost::asio::awaitable<bool> suspend_until(std::weak_ptr<WaitOwner> owner, Enqueue enqueue,
                                           std::chrono::steady_clock::time_point deadline);

// A waiting thread outside the io_context. No cancellation.
class BlockingWaiter final : public Waiter {
 public:
  void wake(boost::system::error_code ec) override {
    {
      std::lock_guard lk(m_);
      woken_ = true;
      ec_ = ec;
    }
    cv_.notify_one();
  }
  boost::system::error_code wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return woken_; });
    return ec_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  boost::system::error_code ec_;
};

// Waiters that are all woken together (value changed, channel closed); guarded by the owner's mutex.
class WaiterSet {
 public:
  void add(std::shared_ptr<Waiter> w) { items_.push_back(std::move(w)); }
  void wake_all(WakeList& wake, boost::system::error_code ec = {}) {
    for (auto& w : items_) wake.add(std::move(w), ec);
    items_.clear();
  }
  // Takes `w` out; nullptr when it is not there.
  std::shared_ptr<Waiter> remove(Waiter* w) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->get() == w) {
        auto gone = std::move(*it);
        items_.erase(it);
        return gone;
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::shared_ptr<Waiter>> items_;
};

// Aborts the process when called on an io_context worker thread: a blocking wait there can deadlock the run
// time. `what` names the call in the message.
void forbid_on_io_worker(const char* what);

}  // namespace quorva::runtime::detail
