/*
 * Performs one capped HTTP exchange per call and returns the body as text or a reason for failing.
 * The GET and POST entry points all end in capped_exchange, which enforces the size cap, logs the
 * failure and sorts it into a CivitaiError. The explained variants keep the cause next to that
 * error, and the others drop it through kind_only. Each awaitable function hands its blocking twin
 * to runtime::blocking. Decoding happens elsewhere; only the reporting of a failed parse is here.
 */
#include "civitai/client.hpp"

#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"
#include "downloads/helpers.hpp"
#include "runtime/http/client.hpp"

namespace quorva::civitai::client {
namespace {

// The log's word for a refused status.
std::string_view status_word(long status) {
  // Follows the same cases as from_status, so a status given its own branch in one needs it in the
  // other. The fallbacks differ in wording: a 500 is logged as "network" but returned as
  // BadResponse.
  switch (status) {
    case 401:
    case 403: return "unauthorized";
    case 404: return "not_found";
    case 429: return "rate_limited";
    default: return "network";
  }
}

CivitaiError from_status(long status) {
  switch (status) {
    case 401:
    case 403: return CivitaiError::Unauthorized;
    case 404: return CivitaiError::NotFound;
    case 429: return CivitaiError::RateLimited;
    default: return CivitaiError::BadResponse;
  }
}

}  // namespace

namespace {

// The log lines of one request shape.
struct Messages {
  std::string_view request_failed;
  std::string_view http_error;
  std::string_view exceeded_cap;
  std::string_view stream_failed;
};

// GET and POST share one code path; these two sets only keep their log lines apart.
constexpr Messages kGetMessages{"civitai request failed", "civitai http error", "civitai response exceeded cap",
                                "civitai response stream failed"};
constexpr Messages kPostMessages{"civitai meili request failed", "civitai meili http error",
                                 "civitai meili response exceeded cap", "civitai meili response stream failed"};

// The wait a 429 asked for: Retry-After, else the reset of a RateLimit field.
std::optional<std::uint32_t> asked_wait(const runtime::http::Head& head) {
  // A Retry-After that is present but can't be parsed falls through to the RateLimit field. The
  // current time is passed along because Retry-After may be a date as well as a number of seconds.
  if (const auto value = head.header("retry-after"))
    if (auto wait = downloads::helpers::parse_retry_after(*value, std::chrono::system_clock::now())) return wait;
  if (const auto value = head.header("ratelimit")) return downloads::helpers::parse_rate_limit_reset(*value);
  return std::nullopt;
}

// The hooks write to the locals below by reference and stop the transfer by returning false. Once
// fetch_chunks has returned, those locals tell why it ended, so they must outlive the call.
std::expected<std::string, Failure> capped_exchange(const runtime::http::Request& request,
                                                    const runtime::http::Options& client, const Messages& messages,
                                                    std::stop_token stop) {
  std::string body;
  long refused_status = 0;  // a non-2xx head, left unread
  std::optional<runtime::http::Cause> refused_cause;
  bool over_cap = false;
  bool head_seen = false;

  runtime::http::BodyHooks hooks;
  hooks.on_head = [&](const runtime::http::Head& head) {
    // Set before any other check, so that a later failure can be logged as a broken stream and not
    // as a request that got no answer.
    head_seen = true;
    if (!head.success()) {
      refused_status = head.status;
      // A 4xx the status says no more of is still a refusal, not an answer that couldn't be read.
      refused_cause =
          runtime::http::refusal_of_status(head.status, runtime::http::cause_of_status(head.status, asked_wait(head)));
      return false;
    }
    // An announced length over the cap fails before a byte of it is read.
    if (auto length = head.content_length(); length && *length > kBodyCap) {
      over_cap = true;
      return false;
    }
    body.reserve(8192);
    return true;
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    // Tested before appending, so the body never grows past the cap; one of exactly kBodyCap bytes
    // is accepted. This also covers answers that announce no length, or a wrong one.
    if (body.size() + chunk.size() > kBodyCap) {
      over_cap = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto head = runtime::http::fetch_chunks(request, client, std::move(hooks), std::move(stop));
  // The flags are checked before the result of fetch_chunks. A transfer stopped by a hook has its
  // own reason, which would otherwise be reported as a network failure or, worse, as a complete
  // body.
  if (refused_status != 0) {
    const auto variant = from_status(refused_status);
    log::warn(kLogTarget, messages.http_error,
              {{"status", static_cast<std::uint16_t>(refused_status)}, {"reason", status_word(refused_status)}});
    return std::unexpected(Failure{variant, refused_cause});
  }
  // No cause is attached here: the status was a success and only the size was refused.
  if (over_cap) {
    log::warn(kLogTarget, messages.exceeded_cap, {{"limit", kBodyCap}});
    return std::unexpected(Failure{CivitaiError::BadResponse});
  }
  // What is left is a failure of the transfer itself. Timeouts and failed connections differ only
  // in the log; the caller gets Network with the offline cause for both.
  if (!head) {
    const auto& e = head.error();
    const bool timeout = e.kind == runtime::http::Error::Kind::timeout;
    log::warn(kLogTarget, head_seen ? messages.stream_failed : messages.request_failed,
              {{"timeout", timeout}, {"connect", e.connecting}});
    return std::unexpected(Failure{CivitaiError::Network, runtime::http::Cause{runtime::http::Cause::Code::offline}});
  }
  return body;
}

// Keeps only the error kind and drops the cause; a body is moved through, not copied.
template <class T>
std::expected<T, CivitaiError> kind_only(std::expected<T, Failure> got) {
  if (!got) return std::unexpected(got.error().error);
  return std::move(*got);
}

}  // namespace

std::expected<std::string, Failure> fetch_capped_json_explained_blocking(const runtime::http::Options& client,
                                                                         const std::string& url, std::stop_token stop) {
  // The empty optional means there is no request body.
  return capped_exchange(runtime::http::Request{url, std::nullopt, {}}, client, kGetMessages, std::move(stop));
}

std::expected<std::string, Failure> post_capped_json_explained_blocking(const runtime::http::Options& client,
                                                                        const std::string& url,
                                                                        const std::string& bearer_key,
                                                                        const nlohmann::json& body,
                                                                        std::stop_token stop) {
  // The body is serialised here, and dump() throws on a string that is not valid UTF-8, so callers
  // must pass valid text.
  runtime::http::Request request{url, body.dump(), {"Authorization: Bearer " + bearer_key, "Content-Type: application/json"}};
  return capped_exchange(request, client, kPostMessages, std::move(stop));
}

std::expected<std::string, CivitaiError> fetch_capped_json_blocking(const runtime::http::Options& client,
                                                                   const std::string& url, std::stop_token stop) {
  return kind_only(fetch_capped_json_explained_blocking(client, url, std::move(stop)));
}

std::expected<std::string, CivitaiError> post_capped_json_blocking(const runtime::http::Options& client,
                                                                  const std::string& url, const std::string& bearer_key,
                                                                  const nlohmann::json& body, std::stop_token stop) {
  return kind_only(post_capped_json_explained_blocking(client, url, bearer_key, body, std::move(stop)));
}

boost::asio::awaitable<std::expected<std::string, Failure>> fetch_capped_json_explained(runtime::http::Options client,
                                                                                       std::string url,
                                                                                       std::stop_token stop) {
  // The lambda captures by reference, which holds because the parameters are taken by value: they
  // live in the coroutine frame, and that stays until the awaited work is done. Turning them into
  // references would tie them to the caller's objects.
  co_return co_await runtime::blocking([&] { return fetch_capped_json_explained_blocking(client, url, stop); });
}

boost::asio::awaitable<std::expected<std::string, Failure>> post_capped_json_explained(runtime::http::Options client,
                                                                                      std::string url,
                                                                                      std::string bearer_key,
                                                                                      nlohmann::json body,
                                                                                      std::stop_token stop) {
  // The key and the JSON body are by-value parameters for the same reason as in the GET version
  // above.
  co_return co_await runtime::blocking(
      [&] { return post_capped_json_explained_blocking(client, url, bearer_key, body, stop); });
}

boost::asio::awaitable<std::expected<std::string, CivitaiError>> post_capped_json(runtime::http::Options client,
                                                                                 std::string url, std::string bearer_key,
                                                                                 nlohmann::json body,
                                                                                 std::stop_token stop) {
  // Runs the variant without a cause, so a rate limit's requested wait does not reach callers of
  // this function.
  co_return co_await runtime::blocking(
      [&] { return post_capped_json_blocking(client, url, bearer_key, body, stop); });
}

boost::asio::awaitable<std::expected<std::string, CivitaiError>> fetch_capped_json(runtime::http::Options client,
                                                                                  std::string url,
                                                                                  std::stop_token stop) {
  co_return co_await runtime::blocking([&] { return fetch_capped_json_blocking(client, url, stop); });
}

namespace detail {

// The context word, such as "search" or "meilisearch", tells in the log which answer was
// unreadable. The caller gets only BadResponse, the same kind as for an oversized body; the
// reader's message stays in the log.
CivitaiError parse_failed(std::string_view context, const storage::json::Error& error) {
  log::warn(kLogTarget, "civitai json parse failed", {{"context", context}, {"error", error.message}});
  return CivitaiError::BadResponse;
}

}  // namespace detail

}  // namespace quorva::civitai::client
