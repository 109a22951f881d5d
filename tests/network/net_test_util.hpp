#pragma once
// Small helpers of the network tests: run a coroutine to completion, capture log events.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/log.hpp"
#include "support/log_capture.hpp"

namespace quorva::testing {

template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return fut.get();
}

template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  return run_on(ctx, std::move(task));
}


}  // namespace quorva::testing
