#pragma once
// Set-once cell: empty until set once, never changed afterwards.
//
//   runtime::SetOnce<std::filesystem::path> resource_dir;
//   resource_dir.set(p);                     // false (and `p` dropped) when already set
//   auto p = resource_dir.get();             // std::optional
//   auto p = co_await resource_dir.wait();   // suspends until set
//
// Cancellation: a waiting wait() throws boost::system::system_error(operation_aborted) on asio cancellation.
// The cell must outlive its waiters.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace quorva::runtime {

namespace detail {

template <class T>
class SetOnceState final : public WaitOwner {
 public:
  bool set(T v) {
    WakeList wake;
    std::lock_guard lk(m_);
    if (value_) return false;
    value_.emplace(std::move(v));
    waiters_.wake_all(wake);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lk(m_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lk(m_);
    return value_.has_value();
  }

  static boost::asio::awaitable<T> wait(std::shared_ptr<SetOnceState> st) {
    Enqueue enqueue = [&st](const std::shared_ptr<Waiter>& w) {
      std::lock_guard lk(st->m_);
      if (st->value_) return true;
      st->waiters_.add(w);
      return false;
    };
    co_await suspend(st, std::move(enqueue));
    // Set before we were woken, and never unset.
    co_return *st->get();
  }

  void withdraw(Waiter* w, boost::system::error_code why) override {
    std::shared_ptr<Waiter> gone;
    {
      std::lock_guard lk(m_);
      gone = waiters_.remove(w);
    }
    if (gone) gone->wake(why);
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
  WaiterSet waiters_;
};

}  // namespace detail

template <class T>
class SetOnce {
 public:
  SetOnce() : state_(std::make_shared<detail::SetOnceState<T>>()) {}
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // True when this call stored the value; false when the cell was already set (the value is dropped).
  bool set(T value) { return state_->set(std::move(value)); }
  std::optional<T> get() const { return state_->get(); }
  bool is_set() const { return state_->is_set(); }
  boost::asio::awaitable<T> wait() const { return detail::SetOnceState<T>::wait(state_); }

 private:
  std::shared_ptr<detail::SetOnceState<T>> state_;
};

}  // namespace quorva::runtime
