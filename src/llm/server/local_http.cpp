#include "llm/server/local_http.hpp"

#include "llm/server/engine_endpoints.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/client.hpp"

namespace quorva::llm::server::local_http {

std::expected<Response, TransportFailure> perform(const Request& request) {
  namespace http = runtime::http;
  http::Request call;
  call.url = "http://" + std::string(kEngineHost) + ":" + std::to_string(request.port) + request.path;
  if (request.json_body) {
    call.body = *request.json_body;
    call.headers = {"Content-Type: application/json"};
  }
  http::Options options;
  options.connect_timeout = request.connect_timeout;
  options.total_timeout = request.total_timeout;
  options.follow_redirects = false;
  options.allow_loopback_http = true;

  auto answer = http::fetch(call, options);
  if (!answer) {
    auto failure = transport_failure_from_curl(answer.error().curl_code, answer.error().detail);
    failure.setup = answer.error().kind == http::Error::Kind::setup;
    return std::unexpected(std::move(failure));
  }
  Response response;
  response.status = answer->status();
  if (request.keep_body) response.body = std::move(answer->body);
  return response;
}

boost::asio::awaitable<std::expected<Response, TransportFailure>> perform_async(Request request) {
  co_return co_await runtime::blocking([&] { return perform(request); });
}

}  // namespace quorva::llm::server::local_http
