#pragma once
// Async read-write lock: many readers or one writer; a task that must wait is suspended, no worker blocks.
//
//   runtime::AsyncRwLock<DesktopSettings> settings{loaded};
//   { auto r = co_await settings.read();  use(r->port); }      // shared
//   { auto w = co_await settings.write(); w->port = 1; }      // exclusive
//
// Fair: requests are served in arrival order, and a reader that arrives while a writer waits queues behind
// it, so a stream of readers cannot starve a writer. Consecutive queued readers are admitted together.
// Cancellation works as for AsyncMutex: a waiting read()/write() withdraws and throws
// boost::system::system_error(operation_aborted); a grant already made is never lost. The *_blocking forms
// are for threads outside the io_context and abort the process on an io worker.
// The lock must outlive its guards and waiters.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorva::runtime {

namespace detail {

class RwCore;

// A shared or exclusive hold on an RwCore; released on destruction or unlock().
class RwOwnership {
 public:
  RwOwnership() = default;
  RwOwnership(std::shared_ptr<RwCore> core, bool exclusive) : core_(std::move(core)), exclusive_(exclusive) {}
  RwOwnership(RwOwnership&& other) noexcept = default;
  RwOwnership& operator=(RwOwnership&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
      exclusive_ = other.exclusive_;
    }
    return *this;
  }
  ~RwOwnership() { unlock(); }
  void unlock();
  bool owns() const { return core_ != nullptr; }

 private:
  std::shared_ptr<RwCore> core_;
  bool exclusive_ = false;
};

std::shared_ptr<RwCore> make_rw_core();
boost::asio::awaitable<RwOwnership> rw_lock_async(std::shared_ptr<RwCore> core, bool exclusive);
RwOwnership rw_lock_blocking(const std::shared_ptr<RwCore>& core, bool exclusive);
std::optional<RwOwnership> rw_try_lock(const std::shared_ptr<RwCore>& core, bool exclusive);

struct RwNoValue {};

}  // namespace detail

template <class T = void>
class AsyncRwLock {
  using Stored = std::conditional_t<std::is_void_v<T>, detail::RwNoValue, T>;

  template <bool Exclusive>
  class BasicGuard {
    using Ref = std::conditional_t<Exclusive, Stored, const Stored>;

   public:
    BasicGuard() = default;
    template <class U = T>
    requires(!std::is_void_v<U>) auto& operator*() const { return *value_; }
    template <class U = T>
    requires(!std::is_void_v<U>) auto* operator->() const { return value_; }
    void unlock() {
      own_.unlock();
      value_ = nullptr;
    }
    bool owns_lock() const { return own_.owns(); }

   private:
    friend class AsyncRwLock;
    BasicGuard(detail::RwOwnership own, Ref* value) : own_(std::move(own)), value_(value) {}
    detail::RwOwnership own_;
    Ref* value_ = nullptr;
  };

 public:
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : core_(detail::make_rw_core()), value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    const Stored* value = &value_;
    auto own = co_await detail::rw_lock_async(core_, false);
    co_return ReadGuard(std::move(own), value);
  }
  boost::asio::awaitable<WriteGuard> write() {
    Stored* value = &value_;
    auto own = co_await detail::rw_lock_async(core_, true);
    co_return WriteGuard(std::move(own), value);
  }
  ReadGuard read_blocking() { return ReadGuard(detail::rw_lock_blocking(core_, false), &value_); }
  WriteGuard write_blocking() { return WriteGuard(detail::rw_lock_blocking(core_, true), &value_); }
  std::optional<ReadGuard> try_read() {
    auto own = detail::rw_try_lock(core_, false);
    if (!own) return std::nullopt;
    return ReadGuard(std::move(*own), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto own = detail::rw_try_lock(core_, true);
    if (!own) return std::nullopt;
    return WriteGuard(std::move(*own), &value_);
  }

 private:
  std::shared_ptr<detail::RwCore> core_;
  Stored value_;
};

}  // namespace quorva::runtime
