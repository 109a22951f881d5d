/*
 * Tracks a reader count, a writer flag and one arrival-ordered queue shared by both kinds of
 * request. Acquiring either updates that state at once or queues a waiter under the same lock.
 * Releases and withdrawals then run grant(), which records each hold before its waiter is woken,
 * so a woken task owns the lock without checking again.
 */
#include "runtime/async_rwlock.hpp"

#include <boost/asio/error.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

#include "runtime/waiter.hpp"

namespace quorva::runtime::detail {

class RwCore final : public WaitOwner {
 public:
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    bool exclusive;
  };

  bool try_acquire(bool exclusive) {
    std::lock_guard lk(m_);
    return admit_now(exclusive);
  }

  bool acquire_or_queue(const std::shared_ptr<Waiter>& w, bool exclusive) {
    std::lock_guard lk(m_);
    if (admit_now(exclusive)) return true;
    queue_.push_back(Entry{w, exclusive});
    return false;
  }

  // The flag must match the mode that was acquired, as it selects which hold is given back. When
  // one of two readers leaves, readers_ drops to 1 and a writer at the head keeps waiting.
  void release(bool exclusive) {
    WakeList wake;
    std::lock_guard lk(m_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant(wake);
  }

  void withdraw(Waiter* w, boost::system::error_code why) override {
    // Outlives the lock guard below, being declared first, so the list is destroyed once m_ is
    // free.
    WakeList wake;
    std::lock_guard lk(m_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->waiter.get() == w) {
        wake.add(std::move(it->waiter), why);
        // For example, with one reader holding and a writer then a reader queued, removing the
        // writer admits that reader and readers_ becomes 2.
        queue_.erase(it);
        // A writer leaving the head of the queue may let the readers behind it in.
        grant(wake);
        return;
      }
    }
  }

 private:
  // Under m_. Nobody is admitted ahead of the queue, which is what keeps writers from starving.
  bool admit_now(bool exclusive) {
    if (!queue_.empty() || writer_) return false;
    if (exclusive) {
      if (readers_ > 0) return false;
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }

  // Under m_: admits from the head of the queue what the current holders allow.
  void grant(WakeList& wake) {
    // With reader, reader, writer, reader queued and the lock free, two passes raise readers_ to
    // 2, then the writer stops the loop and the last reader stays behind it.
    while (!queue_.empty() && !writer_) {
      auto& head = queue_.front();
      if (head.exclusive) {
        if (readers_ > 0) return;
        writer_ = true;
      } else {
        ++readers_;
      }
      wake.add(std::move(head.waiter));
      queue_.pop_front();
    }
  }

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Entry> queue_;
};

void RwOwnership::unlock() {
  if (auto core = std::move(core_)) {
    core_.reset();
    core->release(exclusive_);
  }
}

std::shared_ptr<RwCore> make_rw_core() {
  return std::make_shared<RwCore>();
}

boost::asio::awaitable<RwOwnership> rw_lock_async(std::shared_ptr<RwCore> core, bool exclusive) {
  if (!core->try_acquire(exclusive)) {
    Enqueue enqueue = [&core, exclusive](const std::shared_ptr<Waiter>& w) {
      return core->acquire_or_queue(w, exclusive);
    };
    // The lambda's reference to core stays valid while suspended because the parameter lives in
    // the coroutine frame; core is moved out only afterwards.
    co_await suspend(core, std::move(enqueue));
  }
  co_return RwOwnership(std::move(core), exclusive);
}

RwOwnership rw_lock_blocking(const std::shared_ptr<RwCore>& core, bool exclusive) {
  forbid_on_io_worker(exclusive ? "AsyncRwLock::write_blocking" : "AsyncRwLock::read_blocking");
  auto waiter = std::make_shared<BlockingWaiter>();
  if (!core->acquire_or_queue(waiter, exclusive)) waiter->wait();
  return RwOwnership(core, exclusive);
}

std::optional<RwOwnership> rw_try_lock(const std::shared_ptr<RwCore>& core, bool exclusive) {
  if (!core->try_acquire(exclusive)) return std::nullopt;
  return RwOwnership(core, exclusive);
}

}  // namespace quorva::runtime::detail
