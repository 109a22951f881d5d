/*
 * Keeps a locked flag and a first-in, first-out queue of waiters, both guarded by a briefly held
 * std::mutex. An acquirer takes the flag or joins the queue within one critical section, so no
 * release can slip between the check and the wait. Ownership travels in a MutexOwnership, whose
 * unlock leads back to release().
 */
#include "runtime/async_mutex.hpp"

#include <boost/asio/error.hpp>

#include <deque>
#include <mutex>

#include "runtime/waiter.hpp"

namespace quorva::runtime::detail {

class MutexCore final : public WaitOwner, public std::enable_shared_from_this<MutexCore> {
 public:
  struct Entry {
    std::shared_ptr<Waiter> waiter;
  };

  // True when the lock was free and is now taken; otherwise `w` is queued.
  bool acquire_or_queue(std::shared_ptr<Waiter> w) {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      return true;
    }
    queue_.push_back(std::make_shared<Entry>(Entry{std::move(w)}));
    return false;
  }

  bool try_acquire() {
    std::lock_guard lk(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void release() {
    // Declared before the lock guard, so it is destroyed after m_ is free again. With A holding
    // and B and C queued, A's release pops B and leaves locked_ true, so a try_acquire in between
    // still fails.
    WakeList wake;
    std::lock_guard lk(m_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    // Still locked: ownership passes to the oldest waiter.
    wake.add(std::move(queue_.front()->waiter));
    queue_.pop_front();
  }

  // A waiter that release() has already popped is not found here, so it gets no error and its
  // ownership stands.
  void withdraw(Waiter* w, boost::system::error_code why) override {
    std::shared_ptr<Waiter> keep;
    {
      std::lock_guard lk(m_);
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->waiter.get() == w) {
          keep = std::move((*it)->waiter);
          queue_.erase(it);
          break;
        }
      }
    }
    if (keep) keep->wake(why);
  }

  bool locked() const {
    std::lock_guard lk(m_);
    return locked_;
  }

  std::size_t waiting() const {
    std::lock_guard lk(m_);
    return queue_.size();
  }

 private:
  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Entry>> queue_;
};

void MutexOwnership::unlock() {
  // Emptying core_ first makes a second unlock() a no-op; the local reference keeps the core alive
  // through release().
  if (auto core = std::move(core_)) {
    core_.reset();
    core->release();
  }
}

std::shared_ptr<MutexCore> make_mutex_core() {
  return std::make_shared<MutexCore>();
}

boost::asio::awaitable<MutexOwnership> lock_async(std::shared_ptr<MutexCore> core) {
  // The lock may become free after this attempt fails, so acquire_or_queue tests the flag again
  // under m_ before queueing.
  if (!core->try_acquire()) {
    // Resumed only by release(), which has already made us the owner; cancellation throws from here.
    Enqueue enqueue = [&core](const std::shared_ptr<Waiter>& w) { return core->acquire_or_queue(w); };
    co_await suspend(core, std::move(enqueue));
  }
  co_return MutexOwnership(std::move(core));
}

MutexOwnership lock_blocking(const std::shared_ptr<MutexCore>& core) {
  forbid_on_io_worker("AsyncMutex::lock_blocking");
  auto waiter = std::make_shared<BlockingWaiter>();
  if (!core->acquire_or_queue(waiter)) waiter->wait();
  return MutexOwnership(core);
}

std::optional<MutexOwnership> try_lock(const std::shared_ptr<MutexCore>& core) {
  if (!core->try_acquire()) return std::nullopt;
  return MutexOwnership(core);
}

bool is_locked(const MutexCore& core) {
  return core.locked();
}

std::size_t waiting(const MutexCore& core) {
  return core.waiting();
}

}  // namespace quorva::runtime::detail
