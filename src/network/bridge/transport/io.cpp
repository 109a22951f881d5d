/*
 * Coroutine helpers for one TCP socket: a timed wait, a read of a length-prefixed frame, a close
 * that ignores errors, and a search for the executor beneath a strand. The frame read takes four
 * header bytes, checks the length they give, then appends body chunks until that length is
 * reached, and hands I/O errors back in its Result.
 */
#include "network/bridge/transport/io.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace quorva::network::bridge::transport::io {
namespace {

namespace asio = boost::asio;
using framing::BridgeServerError;

// Reads of a frame from a phone that has not proven its key grow the buffer by this much at a time.
constexpr std::size_t kGrowStep = 16 * 1024;

}  // namespace

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  // as_tuple delivers a cancelled timer as an error value, which is dropped here, so cancelling
  // the timer just ends the wait early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string error_frame(std::string_view code) {
  nlohmann::json frame = nlohmann::json::object();
  frame["message"] = code;
  frame["type"] = "error";
  return frame.dump();
}

asio::awaitable<framing::Result<codec::Payload>> read_growing_frame(tcp::socket& stream) {
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(head.data() + got, head.size() - got),
                                                   asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) co_return std::unexpected(codec::map_eof(ec));
    codec::acknowledge_now(stream);
  }
  // Big-endian: the bytes 00 01 00 00 give 65536. Each shifted byte is widened first, since
  // shifting a promoted int by 24 could overflow its sign bit.
  const std::uint64_t len = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                            (std::uint64_t{head[2]} << 8) | head[3];
  // Checked before the body takes any memory. A length of zero passes, skips the loop and yields
  // an empty payload.
  if (len > framing::kMaxFrameLen) co_return std::unexpected(BridgeServerError::frame_too_large(len));
  codec::Payload body;
  while (body.size() < len) {
    const std::size_t want = std::min<std::size_t>(kGrowStep, static_cast<std::size_t>(len) - body.size());
    const std::size_t at = body.size();
    body.resize(at + want);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(body.data() + at, want),
                                                   asio::as_tuple(asio::use_awaitable));
    // Cut back to what arrived, because the size is also the progress count and the next write
    // position. With a length of 40000 and a first read of 1000 bytes, the next read starts at
    // 1000 and asks for 16384.
    body.resize(at + n);
    if (ec) co_return std::unexpected(codec::map_eof(ec));
    codec::acknowledge_now(stream);
  }
  co_return body;
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  // The error_code overloads do not throw, so close still runs when shutdown fails, as it does on
  // a socket the peer has already reset.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  // This strand wraps a type-erased executor that may itself be a strand, hence the recursion.
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>())
    return base_executor(s->get_inner_executor());
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return executor;
}

}  // namespace quorva::network::bridge::transport::io
