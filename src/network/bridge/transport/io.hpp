#pragma once
// Small socket and timing helpers that the listeners, the admission and the session share.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network/bridge/framing.hpp"
#include "network/bridge/transport/codec.hpp"
#include "runtime/first_of.hpp"

namespace quorva::network::bridge::transport::io {

using boost::asio::ip::tcp;

// The log target of the whole transport.
inline constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::transport";

// Runs `op`, giving up after `limit`: none then (the operation is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await runtime::first_of(std::move(op), std::move(expiry));
  if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
  co_return std::nullopt;
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// {"message": code, "type": "error"}, keys in sorted order.
std::string error_frame(std::string_view code);

// One frame from a peer that has not proven anything yet: the buffer grows with the bytes that actually
// arrive, so a length prefix alone cannot make the desktop set aside 4 MiB.
boost::asio::awaitable<framing::Result<codec::Payload>> read_growing_frame(tcp::socket& stream);

void close_quietly(tcp::socket& socket);

// The executor of the io_context under `executor`, so connections get strands of their own even when the
// server is started from a task that runs on a strand.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);

}  // namespace quorva::network::bridge::transport::io
