#pragma once
// Async mutex: one holder at a time; a task that must wait is suspended, no worker blocks. It may be held
// across co_await (that is its purpose: the llama-server child slot, the download queue, the pairing
// session).
//
//   runtime::AsyncMutex<std::optional<Child>> slot;
//   auto guard = co_await slot.lock();     // guard->..., *guard
//   AsyncMutex<> plain;                    // no data, just the lock
//
// Waiters are served first come, first served; unlocking hands the lock straight to the oldest waiter.
// Cancelling a waiting lock() (asio cancellation slot, e.g. `lock() || timer`) withdraws it and the co_await
// throws boost::system::system_error(operation_aborted); a lock already handed over is never lost.
// lock_blocking() is for threads outside the io_context (the main thread's quit path); it aborts the process
// when called on an io worker, where it could deadlock the run time.
// The mutex must outlive its guards and waiters, as a std::mutex must.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorva::runtime {

namespace detail {

class MutexCore;

// Ownership of a MutexCore; released on destruction or unlock().
class MutexOwnership {
 public:
  MutexOwnership() = default;
  explicit MutexOwnership(std::shared_ptr<MutexCore> core) : core_(std::move(core)) {}
  MutexOwnership(MutexOwnership&& other) noexcept = default;
  MutexOwnership& operator=(MutexOwnership&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~MutexOwnership() { unlock(); }
  void unlock();
  bool owns() const { return core_ != nullptr; }

 private:
  std::shared_ptr<MutexCore> core_;
};

std::shared_ptr<MutexCore> make_mutex_core();
boost::asio::awaitable<MutexOwnership> lock_async(std::shared_ptr<MutexCore> core);
MutexOwnership lock_blocking(const std::shared_ptr<MutexCore>& core);
std::optional<MutexOwnership> try_lock(const std::shared_ptr<MutexCore>& core);
bool is_locked(const MutexCore& core);
std::size_t waiting(const MutexCore& core);

struct NoValue {};

}  // namespace detail

template <class T = void>
class AsyncMutex {
  using Stored = std::conditional_t<std::is_void_v<T>, detail::NoValue, T>;

 public:
  class Guard {
   public:
    Guard() = default;
    template <class U = T>
    requires(!std::is_void_v<U>) U& operator*() const { return *value_; }
    template <class U = T>
    requires(!std::is_void_v<U>) U* operator->() const { return value_; }
    // Releases early; the guard is empty afterwards.
    void unlock() {
      own_.unlock();
      value_ = nullptr;
    }
    bool owns_lock() const { return own_.owns(); }

   private:
    friend class AsyncMutex;
    Guard(detail::MutexOwnership own, Stored* value) : own_(std::move(own)), value_(value) {}
    detail::MutexOwnership own_;
    Stored* value_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args)
      : core_(detail::make_mutex_core()), value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    Stored* value = &value_;
    auto own = co_await detail::lock_async(core_);
    co_return Guard(std::move(own), value);
  }
  Guard lock_blocking() { return Guard(detail::lock_blocking(core_), &value_); }
  std::optional<Guard> try_lock() {
    auto own = detail::try_lock(core_);
    if (!own) return std::nullopt;
    return Guard(std::move(*own), &value_);
  }
  bool is_locked() const { return detail::is_locked(*core_); }
  // Tasks queued behind the holder: lets a test know a task stands at the lock before it acts.
  std::size_t waiting() const { return detail::waiting(*core_); }

 private:
  std::shared_ptr<detail::MutexCore> core_;
  Stored value_;
};

}  // namespace quorva::runtime
