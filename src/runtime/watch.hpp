#pragma once
// Watch cell: holds one current value; tasks can wait for it to change.
//
//   runtime::WatchCell<EngineStatus> status(initial);
//   auto w = status.watch();                 // remembers the version current now
//   status.set(next);                        // every set counts as a change
//   while (auto v = co_await w.changed()) ...   // the latest value; std::nullopt once the cell is gone
//
// A watcher sees the latest value, not every intermediate one. Cancellation: a waiting changed() throws
// boost::system::system_error(operation_aborted) on asio cancellation; the watcher stays usable and the
// change stays unseen. A watcher is used by one task at a time; it may outlive the cell.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace quorva::runtime {

namespace detail {

template <class T>
class WatchState final : public WaitOwner {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  void set(T v) {
    WakeList wake;
    std::lock_guard lk(m_);
    value_ = std::move(v);
    ++version_;
    waiters_.wake_all(wake);
  }
  T get() const {
    std::lock_guard lk(m_);
    return value_;
  }
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard lk(m_);
    return {value_, version_};
  }
  std::uint64_t version() const {
    std::lock_guard lk(m_);
    return version_;
  }
  void close() {
    WakeList wake;
    std::lock_guard lk(m_);
    closed_ = true;
    waiters_.wake_all(wake);
  }

  static boost::asio::awaitable<std::optional<T>> changed(std::shared_ptr<WatchState> st,
                                                          std::shared_ptr<std::uint64_t> seen) {
    std::optional<T> out;
    Enqueue enqueue = [&](const std::shared_ptr<Waiter>& w) {
      std::lock_guard lk(st->m_);
      if (st->version_ != *seen) {
        out.emplace(st->value_);
        *seen = st->version_;
        return true;
      }
      if (st->closed_) return true;
      st->waiters_.add(w);
      return false;
    };
    co_await suspend(st, std::move(enqueue));
    if (out) co_return out;
    // Woken by a set: take whatever is current now.
    auto [value, version] = st->get_versioned();
    if (version == *seen) co_return std::nullopt;  // woken by close
    *seen = version;
    co_return std::optional<T>(std::move(value));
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
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  WaiterSet waiters_;
};

}  // namespace detail

template <class T>
class Watcher {
 public:
  Watcher() = default;
  // Waits until the value changes after the last one this watcher saw, then returns the current value.
  // std::nullopt when the cell is gone and nothing unseen remains.
  boost::asio::awaitable<std::optional<T>> changed() { return detail::WatchState<T>::changed(state_, seen_); }
  bool has_changed() const { return state_->version() != *seen_; }
  // The current value, marked as seen.
  T get_and_mark_seen() {
    auto [value, version] = state_->get_versioned();
    *seen_ = version;
    return value;
  }

 private:
  template <class U>
  friend class WatchCell;
  Watcher(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : state_(std::move(st)), seen_(std::make_shared<std::uint64_t>(seen)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<std::uint64_t> seen_;
};

template <class T>
class WatchCell {
 public:
  explicit WatchCell(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  ~WatchCell() { state_->close(); }
  WatchCell(const WatchCell&) = delete;
  WatchCell& operator=(const WatchCell&) = delete;

  void set(T value) { state_->set(std::move(value)); }
  T get() const { return state_->get(); }
  // A watcher that has seen the current value.
  Watcher<T> watch() const { return Watcher<T>(state_, state_->version()); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace quorva::runtime
