#pragma once
// Inside the HTTP layer only: one exchange on one libcurl handle, built with every rule of the layer. The
// call shapes (client, stream, download) are thin wrappers over it; this is the one place a handle is made.
//
// Hooks run on the thread that performs the transfer. Only the final answer reaches them: interim 1xx
// answers and followed redirects are read past, their bodies dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/http/error.hpp"
#include "runtime/http/head.hpp"
#include "runtime/http/options.hpp"

namespace quorva::runtime::http::detail {

struct Call {
  std::string_view url;
  const std::string* post_body = nullptr;  // POST with this body; GET without
  std::span<const std::string> headers;    // "Name: value"
  std::optional<std::uint64_t> range_from; // "Range: bytes=N-"
  std::optional<std::uint64_t> body_cap;   // beyond it: Error::too_large
  bool http1 = false;                      // pause-friendly streaming wants one stream per connection
  bool head_only = false;                  // HEAD: the answer's head, no body
  // perform_polling only: acknowledge what each round read at once (TCP_QUICKACK). A server that writes
  // small pieces with Nagle's algorithm on otherwise holds each one until our delayed ACK (up to 40 ms).
  bool acknowledge_reads = false;
};

struct Hooks {
  // The final head; false ends the transfer (Error::sink).
  std::function<bool(const Head&)> on_head;
  // The final answer's body; false ends the transfer (Error::sink).
  std::function<bool(std::string_view)> on_body;
  // The final answer's body bytes so far and its announced length.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress;
};

class Transfer {
 public:
  Transfer(const Options& options, Hooks hooks, std::stop_token stop = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the call to its end on this thread.
  std::expected<void, Error> perform(const Call& call);
  // The same, waking at least every `poll` to ask `abandoned`; true ends the transfer (Error::cancelled).
  std::expected<void, Error> perform_polling(const Call& call, const std::function<bool()>& abandoned,
                                             std::chrono::milliseconds poll);

  // The final head, once it arrived.
  const std::optional<Head>& head() const;
  // Body bytes of the final answer handed to on_body.
  std::uint64_t body_bytes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorva::runtime::http::detail
