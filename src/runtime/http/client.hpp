#pragma once
// The program's one HTTP client, on libcurl. Three call shapes share one set of rules (see Options):
//
//   client.hpp    short requests: the whole capped body in memory, for small JSON answers.
//   stream.hpp    a long streamed answer on a thread of its own, paced by its reader (token streams).
//   download.hpp  a body to a sink chunk by chunk, with Range resume, progress and a stop token (files).
//
// This file: short requests. Blocking; tasks on the async run time use fetch_async, which runs the request
// on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/http/error.hpp"
#include "runtime/http/head.hpp"
#include "runtime/http/options.hpp"

namespace quorva::runtime::http {

// The body cap of a short request when Options gives none.
inline constexpr std::uint64_t kDefaultBodyCap = 16ULL << 20;

struct Request {
  std::string url;
  // A POST with this body; a GET without one.
  std::optional<std::string> body;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // A HEAD instead (no body is sent or read).
  bool head_only = false;
};

struct Response {
  Head head;
  std::string body;

  long status() const { return head.status; }
  bool success() const { return head.success(); }
};

// Any final status is an answer; only a failed exchange is an Error. A body beyond the cap
// (Options::max_body_bytes, else kDefaultBodyCap) is Error::too_large.
std::expected<Response, Error> fetch(const Request& request, const Options& options, std::stop_token stop = {});

boost::asio::awaitable<std::expected<Response, Error>> fetch_async(Request request, Options options,
                                                                   std::stop_token stop = {});

// A short request whose body the caller takes piece by piece, so it keeps its own cap and log lines. Only
// the final answer reaches the hooks. Either hook returning false ends the transfer at once with
// Error::sink (its `status` set): a head refused there has none of its body read. Options::max_body_bytes
// does not apply; the hooks are the cap.
struct BodyHooks {
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view)> on_chunk;
};

std::expected<Head, Error> fetch_chunks(const Request& request, const Options& options, BodyHooks hooks,
                                        std::stop_token stop = {});

}  // namespace quorva::runtime::http
