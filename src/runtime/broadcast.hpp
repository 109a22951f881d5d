#pragma once
// Broadcast channel: every receiver gets every value sent after it subscribed. The channel holds the last
// `capacity` values; sending never waits and, when full, drops the oldest. A receiver that fell more than
// `capacity` behind learns it lagged and by how many values (BroadcastError::lagged, `skipped`), then goes on
// with the oldest value still held.
//
//   runtime::BroadcastSender<nlohmann::json> peers(32);
//   auto rx = peers.subscribe();
//   peers.send(frame);                       // returns how many receivers will see it; 0: nobody, dropped
//   auto v = co_await rx.receive();          // T, or lagged / closed
//
// Copies of a sender are further senders of the same channel. close(), or the last sender going away, closes
// it: receivers get what is still held, then BroadcastError::closed.
// Cancellation: a waiting receive() throws boost::system::system_error(operation_aborted) on asio
// cancellation; the receiver stays usable and loses nothing.
// A receiver is used by one task at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/waiter.hpp"

namespace quorva::runtime {

struct BroadcastError {
  enum class Kind { lagged, closed, empty };
  Kind kind;
  std::uint64_t skipped = 0;  // lagged: values this receiver lost

  std::string_view code() const {
    switch (kind) {
      case Kind::lagged: return "lagged";
      case Kind::closed: return "closed";
      case Kind::empty: break;
    }
    return "empty";
  }
  std::string text() const {
    switch (kind) {
      case Kind::lagged: return "receiver lagged by " + std::to_string(skipped) + " values";
      case Kind::closed: return "channel closed";
      case Kind::empty: break;
    }
    return "no value ready";
  }
};

template <class T>
using BroadcastResult = std::expected<T, BroadcastError>;

namespace detail {

template <class T>
class BroadcastState final : public WaitOwner {
 public:
  explicit BroadcastState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t send(T value) {
    auto item = std::make_shared<const T>(std::move(value));
    WakeList wake;
    std::lock_guard lk(m_);
    if (closed_ || receivers_ == 0) return 0;
    buffer_.push_back(std::move(item));
    if (buffer_.size() > capacity_) {
      buffer_.pop_front();
      ++head_;
    }
    waiters_.wake_all(wake);
    return receivers_;
  }

  // The sequence number of the next value sent; registers a receiver.
  std::uint64_t subscribe() {
    std::lock_guard lk(m_);
    ++receivers_;
    return head_ + buffer_.size();
  }

  void unsubscribe() {
    std::lock_guard lk(m_);
    if (--receivers_ == 0) {
      head_ += buffer_.size();
      buffer_.clear();
    }
  }

  // What the receiver at `next` gets now; std::nullopt when it has to wait.
  std::optional<BroadcastResult<T>> poll(std::uint64_t& next) {
    std::shared_ptr<const T> item;
    {
      std::lock_guard lk(m_);
      if (auto r = poll_locked(next, item)) return r;
    }
    if (item) return BroadcastResult<T>(*item);
    return std::nullopt;
  }

  static boost::asio::awaitable<BroadcastResult<T>> receive(std::shared_ptr<BroadcastState> st,
                                                            std::shared_ptr<std::uint64_t> next) {
    for (;;) {
      std::optional<BroadcastResult<T>> out;
      std::shared_ptr<const T> item;
      Enqueue enqueue = [&](const std::shared_ptr<Waiter>& w) {
        std::lock_guard lk(st->m_);
        out = st->poll_locked(*next, item);
        if (out || item) return true;
        st->waiters_.add(w);
        return false;
      };
      co_await suspend(st, std::move(enqueue));
      if (out) co_return std::move(*out);
      if (item) co_return BroadcastResult<T>(*item);
    }
  }

  void close() {
    WakeList wake;
    std::lock_guard lk(m_);
    closed_ = true;
    waiters_.wake_all(wake);
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(m_);
    return receivers_;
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
  // Under m_: an error result, or the next value in `item` (copied out by the caller after unlocking).
  std::optional<BroadcastResult<T>> poll_locked(std::uint64_t& next, std::shared_ptr<const T>& item) {
    if (next < head_) {
      const std::uint64_t skipped = head_ - next;
      next = head_;
      return BroadcastResult<T>(std::unexpect, BroadcastError{BroadcastError::Kind::lagged, skipped});
    }
    if (next < head_ + buffer_.size()) {
      item = buffer_[static_cast<std::size_t>(next - head_)];
      ++next;
      return std::nullopt;
    }
    if (closed_) return BroadcastResult<T>(std::unexpect, BroadcastError{BroadcastError::Kind::closed});
    return std::nullopt;
  }

  mutable std::mutex m_;
  const std::size_t capacity_;
  std::deque<std::shared_ptr<const T>> buffer_;
  std::uint64_t head_ = 0;  // sequence number of buffer_.front()
  std::size_t receivers_ = 0;
  bool closed_ = false;
  WaiterSet waiters_;
};

template <class T>
struct BroadcastEnd {
  std::shared_ptr<BroadcastState<T>> state;
  explicit BroadcastEnd(std::shared_ptr<BroadcastState<T>> s) : state(std::move(s)) {}
  ~BroadcastEnd() { state->close(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(std::move(other.next_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = std::move(other.next_);
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  // The next value, BroadcastError::lagged once after falling behind, BroadcastError::closed at the end.
  boost::asio::awaitable<BroadcastResult<T>> receive() {
    return detail::BroadcastState<T>::receive(state_, next_);
  }
  // Never waits: BroadcastError::empty when nothing new is held.
  BroadcastResult<T> try_receive() {
    if (auto r = state_->poll(*next_)) return std::move(*r);
    return std::unexpected(BroadcastError{BroadcastError::Kind::empty});
  }
  // A new receiver of the same channel, starting with the next value sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend class BroadcastSender;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st)
      : state_(std::move(st)), next_(std::make_shared<std::uint64_t>(state_->subscribe())) {}
  void leave() {
    if (state_) state_->unsubscribe();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<std::uint64_t> next_;
};

template <class T>
class BroadcastSender {
 public:
  // A new channel holding the last `capacity` values (at least 1), without receivers.
  explicit BroadcastSender(std::size_t capacity)
      : end_(std::make_shared<detail::BroadcastEnd<T>>(
            std::make_shared<detail::BroadcastState<T>>(capacity))) {}

  // Never waits. Returns how many receivers will see the value; with none it is dropped and the sender stays
  // usable.
  std::size_t send(T value) const { return end_->state->send(std::move(value)); }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(end_->state); }
  std::size_t receiver_count() const { return end_->state->receiver_count(); }
  void close() const { end_->state->close(); }

 private:
  std::shared_ptr<detail::BroadcastEnd<T>> end_;
};

}  // namespace quorva::runtime
