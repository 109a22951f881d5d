#pragma once
// The first of two awaitables to end: Asio's `a || b` (the other is cancelled and awaited; the answer says
// which ended first, with its value), run where it cannot crash.
//
//   auto first = co_await runtime::first_of(child.wait(), timer.async_wait(asio::use_awaitable));
//   if (first.index() == 1) ...  // the timer
//
// Asio 1.81's awaitable operators are unsafe on an executor that several threads run, such as the run
// time's io_context: each branch runs as a task of its own, and when both end at about the same moment on
// two threads, the first one's cancellation of the other reaches that branch's cancellation handler while
// its own thread destroys it (the process dies of SIGSEGV). first_of runs the race on a strand of its own,
// so the branches, their ends and the cancellation between them take turns; what a branch awaits still runs
// anywhere. The caller's own cancellation reaches the race through a signal the race shares, on that strand:
// Asio's forwarding into a task on another executor keeps only a pointer into the caller's cancellation
// slot, which the caller's resumption frees. Race two awaitables through this, never with `||` directly.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace quorva::runtime {

namespace detail {

// Sits in the caller's cancellation slot; hands a cancellation on to the race's signal on the race's strand.
template <class Strand>
struct ForwardCancellation {
  Strand strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal;

  void operator()(boost::asio::cancellation_type_t type) {
    boost::asio::post(strand, [signal = signal, type] { signal->emit(type); });
  }
};

}  // namespace detail

// std::variant<A or std::monostate, B or std::monostate>, as `a || b` answers (a variant answered by `a`
// is flattened into it, as there). Cancellation of the caller cancels both branches.
template <class A, class B>
auto first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b)
    -> decltype(boost::asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b))) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  // Named, one step each: g++ 12 mishandles temporaries inside a co_await expression.
  auto race = std::move(a) || std::move(b);
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto caller = co_await asio::this_coro::cancellation_state;
  if (auto slot = caller.slot(); slot.is_connected()) {
    slot.template emplace<detail::ForwardCancellation<decltype(strand)>>(strand, signal);
  }
  auto handler = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, std::move(race), std::move(handler));
}

}  // namespace quorva::runtime
