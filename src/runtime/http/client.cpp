/*
 * Runs a short request through a detail::Transfer, gathering the body in memory or passing it to
 * the caller's hooks. The hooks and the stop token go in first, then a Call describes the request,
 * and the head is read only once perform has succeeded. The awaitable form runs the gathering one
 * on the blocking pool.
 */
#include "runtime/http/client.hpp"

#include "runtime/blocking.hpp"
#include "runtime/http/transfer.hpp"

namespace quorva::runtime::http {

std::expected<Response, Error> fetch(const Request& request, const Options& options, std::stop_token stop) {
  Response response;
  detail::Hooks hooks;
  // Appends to the local response, which is declared before the transfer and so outlives it.
  hooks.on_body = [&](std::string_view bytes) {
    response.body.append(bytes);
    return true;
  };
  detail::Transfer transfer(options, std::move(hooks), std::move(stop));
  detail::Call call;
  call.url = request.url;
  // Points into the request instead of copying the body, so the request must stay unchanged until
  // perform returns.
  call.post_body = request.body ? &*request.body : nullptr;
  call.headers = request.headers;
  call.head_only = request.head_only;
  call.body_cap = options.max_body_bytes.value_or(kDefaultBodyCap);
  if (auto done = transfer.perform(call); !done) return std::unexpected(std::move(done.error()));
  response.head = *transfer.head();
  return response;
}

std::expected<Head, Error> fetch_chunks(const Request& request, const Options& options, BodyHooks hooks,
                                        std::stop_token stop) {
  detail::Hooks inner;
  inner.on_head = std::move(hooks.on_head);
  inner.on_body = std::move(hooks.on_chunk);
  detail::Transfer transfer(options, std::move(inner), std::move(stop));
  detail::Call call;
  call.url = request.url;
  call.post_body = request.body ? &*request.body : nullptr;
  call.headers = request.headers;
  if (auto done = transfer.perform(call); !done) return std::unexpected(std::move(done.error()));
  return *transfer.head();
}

boost::asio::awaitable<std::expected<Response, Error>> fetch_async(Request request, Options options,
                                                                   std::stop_token stop) {
  // The lambda refers to the coroutine's own parameters, which stay in its frame until the awaited
  // work is done.
  co_return co_await runtime::blocking([&] { return fetch(request, options, stop); });
}

}  // namespace quorva::runtime::http
