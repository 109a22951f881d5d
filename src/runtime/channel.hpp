#pragma once
// Bounded multi-producer multi-consumer channel with back-pressure.
//
//   auto [tx, rx] = runtime::make_channel<Token>(64);
//   co_await tx.send(token);           // waits while the buffer is full
//   tx.try_send(progress);             // ChannelError::full instead of waiting (drop-when-full callers)
//   while (auto t = co_await rx.receive()) ...   // std::nullopt once closed and drained
//   co_await tx.wait_caught_up();      // until the receiving side took everything and waits for more
//   co_await rx.receive_until(deadline);  // the *_until forms give ChannelError::timed_out at the deadline
//
// Closing: close() on either side, or the last copy of either side going away, closes the channel. Senders
// then get ChannelError::closed (a value that was waiting to be sent is dropped); receivers first drain what
// is buffered, then get std::nullopt. So a consumer that drops its receiver stops the producer, and a
// producer that drops its sender ends the consumer's loop.
// Caught up: the buffer is empty and a receiver waits in receive(). A consumer that receives again only once
// it has finished with the last value (a writer that wrote it out) is then done with everything sent so far,
// so a producer of large values can keep one in the consumer's hands and one being made, whatever the
// capacity. wait_caught_up() gives ChannelError::closed once the channel is closed.
// Order: values come out in the order they were accepted; waiting senders and receivers are served first
// come, first served. Cancellation: a waiting send()/receive() withdraws on asio cancellation and throws
// boost::system::system_error(operation_aborted); a cancelled send drops its value. A value already handed to
// a receiver, or already accepted from a sender, is never lost by a late cancellation. The *_blocking forms
// are for threads outside the io_context (a transfer thread feeding the channel); they abort the process on
// an io worker.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/waiter.hpp"

namespace quorva::runtime {

enum class ChannelError { closed, full, timed_out };

constexpr std::string_view channel_error_code(ChannelError e) {
  switch (e) {
    case ChannelError::closed: return "closed";
    case ChannelError::full: return "full";
    case ChannelError::timed_out: return "timed_out";
  }
  return "closed";
}
constexpr std::string_view channel_error_text(ChannelError e) {
  switch (e) {
    case ChannelError::closed: return "channel closed";
    case ChannelError::full: return "channel full";
    case ChannelError::timed_out: return "channel wait timed out";
  }
  return "channel closed";
}

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

namespace detail {

template <class T>
class ChannelState final : public WaitOwner {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::expected<void, ChannelError> try_send(T&& v) {
    WakeList wake;
    std::lock_guard lk(m_);
    return offer(v, wake);
  }

  std::optional<T> try_receive() {
    WakeList wake;
    std::lock_guard lk(m_);
    return take(wake);
  }

  static boost::asio::awaitable<std::expected<void, ChannelError>> send(std::shared_ptr<ChannelState> st,
                                                                        T v) {
    auto entry = std::make_shared<SendEntry>();
    entry->value.emplace(std::move(v));
    Enqueue enqueue = [&st, &entry](const std::shared_ptr<Waiter>& w) {
      return st->offer_or_queue(entry, w);
    };
    co_await suspend(st, std::move(enqueue));
    if (entry->closed) co_return std::unexpected(ChannelError::closed);
    co_return std::expected<void, ChannelError>{};
  }

  static boost::asio::awaitable<std::expected<void, ChannelError>> send_until(
      std::shared_ptr<ChannelState> st, T v, std::chrono::steady_clock::time_point deadline) {
    auto entry = std::make_shared<SendEntry>();
    entry->value.emplace(std::move(v));
    Enqueue enqueue = [&st, &entry](const std::shared_ptr<Waiter>& w) {
      return st->offer_or_queue(entry, w);
    };
    const bool settled = co_await suspend_until(st, std::move(enqueue), deadline);
    if (!settled) co_return std::unexpected(ChannelError::timed_out);
    if (entry->closed) co_return std::unexpected(ChannelError::closed);
    co_return std::expected<void, ChannelError>{};
  }

  std::expected<void, ChannelError> send_blocking(T v) {
    forbid_on_io_worker("ChannelSender::send_blocking");
    auto entry = std::make_shared<SendEntry>();
    entry->value.emplace(std::move(v));
    auto w = std::make_shared<BlockingWaiter>();
    if (!offer_or_queue(entry, w)) w->wait();
    if (entry->closed) return std::unexpected(ChannelError::closed);
    return {};
  }

  static boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<ChannelState> st) {
    auto entry = std::make_shared<RecvEntry>();
    Enqueue enqueue = [&st, &entry](const std::shared_ptr<Waiter>& w) { return st->take_or_queue(entry, w); };
    co_await suspend(st, std::move(enqueue));
    co_return std::move(entry->value);
  }

  static boost::asio::awaitable<std::expected<T, ChannelError>> receive_until(
      std::shared_ptr<ChannelState> st, std::chrono::steady_clock::time_point deadline) {
    auto entry = std::make_shared<RecvEntry>();
    Enqueue enqueue = [&st, &entry](const std::shared_ptr<Waiter>& w) { return st->take_or_queue(entry, w); };
    const bool settled = co_await suspend_until(st, std::move(enqueue), deadline);
    if (!settled) co_return std::unexpected(ChannelError::timed_out);
    if (!entry->value) co_return std::unexpected(ChannelError::closed);
    co_return std::move(*entry->value);
  }

  static boost::asio::awaitable<std::expected<void, ChannelError>> wait_caught_up_until(
      std::shared_ptr<ChannelState> st, std::chrono::steady_clock::time_point deadline) {
    auto entry = std::make_shared<CaughtUpEntry>();
    Enqueue enqueue = [&st, &entry](const std::shared_ptr<Waiter>& w) { return st->caught_up_or_queue(entry, w); };
    const bool settled = co_await suspend_until(st, std::move(enqueue), deadline);
    if (!settled) co_return std::unexpected(ChannelError::timed_out);
    if (entry->closed) co_return std::unexpected(ChannelError::closed);
    co_return std::expected<void, ChannelError>{};
  }

  static boost::asio::awaitable<std::expected<void, ChannelError>> wait_caught_up(
      std::shared_ptr<ChannelState> st) {
    auto entry = std::make_shared<CaughtUpEntry>();
    Enqueue enqueue = [&st, &entry](const std::shared_ptr<Waiter>& w) { return st->caught_up_or_queue(entry, w); };
    co_await suspend(st, std::move(enqueue));
    if (entry->closed) co_return std::unexpected(ChannelError::closed);
    co_return std::expected<void, ChannelError>{};
  }

  std::optional<T> receive_blocking() {
    forbid_on_io_worker("ChannelReceiver::receive_blocking");
    auto entry = std::make_shared<RecvEntry>();
    auto w = std::make_shared<BlockingWaiter>();
    if (!take_or_queue(entry, w)) w->wait();
    return std::move(entry->value);
  }

  void close() {
    WakeList wake;
    std::lock_guard lk(m_);
    if (closed_) return;
    closed_ = true;
    for (auto& s : senders_) {
      s->closed = true;
      s->value.reset();
      wake.add(std::move(s->waiter));
    }
    senders_.clear();
    // Receivers only wait on an empty buffer: they all learn of the close now.
    for (auto& r : receivers_) wake.add(std::move(r->waiter));
    receivers_.clear();
    for (auto& c : caught_up_) {
      c->closed = true;
      wake.add(std::move(c->waiter));
    }
    caught_up_.clear();
  }

  bool is_closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return buffer_.size();
  }
  std::size_t capacity() const { return capacity_; }

  void withdraw(Waiter* w, boost::system::error_code why) override {
    std::shared_ptr<Waiter> gone;
    {
      std::lock_guard lk(m_);
      gone = remove(senders_, w);
      if (!gone) gone = remove(receivers_, w);
      if (!gone) gone = remove(caught_up_, w);
    }
    if (gone) gone->wake(why);
  }

 private:
  struct SendEntry {
    std::shared_ptr<Waiter> waiter;
    std::optional<T> value;
    bool closed = false;
  };
  struct RecvEntry {
    std::shared_ptr<Waiter> waiter;
    std::optional<T> value;  // empty after waking: the channel closed
  };
  struct CaughtUpEntry {
    std::shared_ptr<Waiter> waiter;
    bool closed = false;
  };

  // Under m_. Moves from `v` only on success.
  std::expected<void, ChannelError> offer(T& v, WakeList& wake) {
    if (closed_) return std::unexpected(ChannelError::closed);
    if (!receivers_.empty()) {
      auto r = std::move(receivers_.front());
      receivers_.pop_front();
      r->value.emplace(std::move(v));
      wake.add(std::move(r->waiter));
      return {};
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(v));
      return {};
    }
    return std::unexpected(ChannelError::full);
  }

  // Under m_.
  std::optional<T> take(WakeList& wake) {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> out(std::move(buffer_.front()));
    buffer_.pop_front();
    if (!senders_.empty()) {
      auto s = std::move(senders_.front());
      senders_.pop_front();
      buffer_.push_back(std::move(*s->value));
      s->value.reset();
      wake.add(std::move(s->waiter));
    }
    return out;
  }

  bool offer_or_queue(const std::shared_ptr<SendEntry>& entry, const std::shared_ptr<Waiter>& w) {
    WakeList wake;
    std::lock_guard lk(m_);
    auto r = offer(*entry->value, wake);
    if (r) return true;
    if (r.error() == ChannelError::closed) {
      entry->closed = true;
      return true;
    }
    entry->waiter = w;
    senders_.push_back(entry);
    return false;
  }

  bool take_or_queue(const std::shared_ptr<RecvEntry>& entry, const std::shared_ptr<Waiter>& w) {
    WakeList wake;
    std::lock_guard lk(m_);
    entry->value = take(wake);
    if (entry->value || closed_) return true;
    entry->waiter = w;
    receivers_.push_back(entry);
    for (auto& c : caught_up_) wake.add(std::move(c->waiter));
    caught_up_.clear();
    return false;
  }

  bool caught_up_or_queue(const std::shared_ptr<CaughtUpEntry>& entry, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(m_);
    if (closed_) {
      entry->closed = true;
      return true;
    }
    if (buffer_.empty() && !receivers_.empty()) return true;
    entry->waiter = w;
    caught_up_.push_back(entry);
    return false;
  }

  template <class Q>
  static std::shared_ptr<Waiter> remove(Q& q, Waiter* w) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if ((*it)->waiter.get() == w) {
        auto gone = std::move((*it)->waiter);
        q.erase(it);
        return gone;
      }
    }
    return nullptr;
  }

  mutable std::mutex m_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> buffer_;
  std::deque<std::shared_ptr<SendEntry>> senders_;
  std::deque<std::shared_ptr<RecvEntry>> receivers_;
  std::deque<std::shared_ptr<CaughtUpEntry>> caught_up_;
};

// One side of a channel; the last copy of it closes the channel when it goes.
template <class T>
struct ChannelEnd {
  std::shared_ptr<ChannelState<T>> state;
  explicit ChannelEnd(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  ~ChannelEnd() { state->close(); }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // Waits while the buffer is full. ChannelError::closed when the channel is (or gets) closed.
  boost::asio::awaitable<std::expected<void, ChannelError>> send(T value) const {
    return detail::ChannelState<T>::send(end_->state, std::move(value));
  }
  // As send(), but gives ChannelError::timed_out (the value dropped) if it is still waiting at `deadline`.
  // A value accepted before then counts as sent, however late the sender learns of it.
  boost::asio::awaitable<std::expected<void, ChannelError>> send_until(
      T value, std::chrono::steady_clock::time_point deadline) const {
    return detail::ChannelState<T>::send_until(end_->state, std::move(value), deadline);
  }
  // Never waits: ChannelError::full when the buffer is full (the value is dropped).
  std::expected<void, ChannelError> try_send(T value) const {
    return end_->state->try_send(std::move(value));
  }
  std::expected<void, ChannelError> send_blocking(T value) const {
    return end_->state->send_blocking(std::move(value));
  }
  // Waits until the receiving side is caught up (above). ChannelError::closed when the channel is (or gets)
  // closed.
  boost::asio::awaitable<std::expected<void, ChannelError>> wait_caught_up() const {
    return detail::ChannelState<T>::wait_caught_up(end_->state);
  }
  // As wait_caught_up(), but ChannelError::timed_out if the receiving side has not caught up by `deadline`.
  boost::asio::awaitable<std::expected<void, ChannelError>> wait_caught_up_until(
      std::chrono::steady_clock::time_point deadline) const {
    return detail::ChannelState<T>::wait_caught_up_until(end_->state, deadline);
  }
  void close() const { end_->state->close(); }
  bool is_closed() const { return end_->state->is_closed(); }
  std::size_t size() const { return end_->state->size(); }
  std::size_t capacity() const { return end_->state->capacity(); }
  explicit operator bool() const { return end_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> st)
      : end_(std::make_shared<detail::ChannelEnd<T>>(std::move(st))) {}
  std::shared_ptr<detail::ChannelEnd<T>> end_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;

  // The next value; std::nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() const {
    return detail::ChannelState<T>::receive(end_->state);
  }
  // The next value; ChannelError::closed once the channel is closed and drained, ChannelError::timed_out when
  // none came by `deadline`. A value handed over just as the deadline passes is returned, never dropped.
  boost::asio::awaitable<std::expected<T, ChannelError>> receive_until(
      std::chrono::steady_clock::time_point deadline) const {
    return detail::ChannelState<T>::receive_until(end_->state, deadline);
  }
  std::optional<T> try_receive() const { return end_->state->try_receive(); }
  std::optional<T> receive_blocking() const { return end_->state->receive_blocking(); }
  void close() const { end_->state->close(); }
  bool is_closed() const { return end_->state->is_closed(); }
  std::size_t size() const { return end_->state->size(); }
  explicit operator bool() const { return end_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> st)
      : end_(std::make_shared<detail::ChannelEnd<T>>(std::move(st))) {}
  std::shared_ptr<detail::ChannelEnd<T>> end_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

}  // namespace quorva::runtime
