#pragma once
// Short plain-HTTP requests to a llama-server on the loopback address, over the shared HTTP client: no
// redirects, no user agent, explicit time-outs. Blocking; tasks on the async run time use the awaitable
// form, which runs the request on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "llm/backend_error.hpp"

namespace quorva::llm::server::local_http {

struct Request {
  std::uint16_t port = 0;
  std::string path = "/";
  // A POST with this JSON body; a GET without one.
  std::optional<std::string> json_body;
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds total_timeout{500};
  // Keep the answer's body (otherwise it is read, up to the client's cap, and dropped).
  bool keep_body = true;
};

struct Response {
  long status = 0;
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
};

std::expected<Response, TransportFailure> perform(const Request& request);

boost::asio::awaitable<std::expected<Response, TransportFailure>> perform_async(Request request);

}  // namespace quorva::llm::server::local_http
