#pragma once
// The catalog's REST transport: one JSON answer fetched under a hard cap, read strictly into a record, and
// the one error kind every catalog operation returns. Nothing is kept between calls.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/http/cause.hpp"
#include "runtime/http/options.hpp"
#include "storage/json.hpp"

namespace quorva::civitai::client {

inline constexpr std::string_view kLogTarget = "quorva_desktop_lib::civitai::client";

// A body of exactly this many bytes is taken; one more fails.
inline constexpr std::uint64_t kBodyCap = 4'194'304;

enum class CivitaiError : std::uint8_t {
  Network,       // sending failed, the body stream broke, or the client could not be built
  BadResponse,   // another non-2xx status, a body over the cap, or one that does not read as the record
  InvalidInput,  // the operation refused its own argument before sending anything
  NotFound,      // 404
  Unauthorized,  // 401 or 403
  RateLimited,   // 429
};

// A failed request with why the catalog gave nothing usable, when its answer told: a 404 not_found, a 429
// rate_limited (with its Retry-After, when sent), a 5xx server_error, a transport failure offline. Compares
// equal to its error kind.
struct Failure {
  CivitaiError error = CivitaiError::Network;
  std::optional<runtime::http::Cause> cause;

  friend bool operator==(const Failure&, const Failure&) = default;
  friend bool operator==(const Failure& f, CivitaiError e) { return f.error == e; }
};

// GET `url` with the operation's client settings (Endpoints::client) on the blocking pool. Never reads the
// body of a non-2xx answer. One warning is logged for each failure.
boost::asio::awaitable<std::expected<std::string, CivitaiError>> fetch_capped_json(runtime::http::Options client,
                                                                                  std::string url,
                                                                                  std::stop_token stop = {});

// The same, on the calling thread.
std::expected<std::string, CivitaiError> fetch_capped_json_blocking(const runtime::http::Options& client,
                                                                   const std::string& url,
                                                                   std::stop_token stop = {});

// The search index's POST: the body as compact JSON, "Authorization: Bearer <key>" and a JSON content type.
// Its log lines say "civitai meili …"; otherwise as fetch_capped_json.
boost::asio::awaitable<std::expected<std::string, CivitaiError>> post_capped_json(runtime::http::Options client,
                                                                                 std::string url, std::string bearer_key,
                                                                                 nlohmann::json body,
                                                                                 std::stop_token stop = {});
std::expected<std::string, CivitaiError> post_capped_json_blocking(const runtime::http::Options& client,
                                                                  const std::string& url, const std::string& bearer_key,
                                                                  const nlohmann::json& body, std::stop_token stop = {});

// The same requests, failing with their Failure (the browsing commands tell the user why).
boost::asio::awaitable<std::expected<std::string, Failure>> fetch_capped_json_explained(runtime::http::Options client,
                                                                                       std::string url,
                                                                                       std::stop_token stop = {});
std::expected<std::string, Failure> fetch_capped_json_explained_blocking(const runtime::http::Options& client,
                                                                         const std::string& url,
                                                                         std::stop_token stop = {});
boost::asio::awaitable<std::expected<std::string, Failure>> post_capped_json_explained(runtime::http::Options client,
                                                                                      std::string url,
                                                                                      std::string bearer_key,
                                                                                      nlohmann::json body,
                                                                                      std::stop_token stop = {});
std::expected<std::string, Failure> post_capped_json_explained_blocking(const runtime::http::Options& client,
                                                                        const std::string& url,
                                                                        const std::string& bearer_key,
                                                                        const nlohmann::json& body,
                                                                        std::stop_token stop = {});

namespace detail {
CivitaiError parse_failed(std::string_view context, const storage::json::Error& error);
}

// Reads the whole body as one T (T::read over the strict reader; trailing text after the value fails).
// `context` only labels the log line of a failure.
template <class T>
std::expected<T, CivitaiError> parse_civitai_json(std::string_view body, std::string_view context) {
  auto record = storage::json::from_text<T>(body);
  if (!record) return std::unexpected(detail::parse_failed(context, record.error()));
  return std::move(*record);
}

// null gives T's empty value (an empty list or text); anything else goes to `read`, whose errors pass
// through unchanged.
template <class F>
auto default_on_null(const storage::json::Node& node, F&& read)
    -> std::invoke_result_t<F, const storage::json::Node&> {
  using R = std::invoke_result_t<F, const storage::json::Node&>;
  if (node.kind == storage::json::Node::Kind::null) return typename R::value_type{};
  return read(node);
}

}  // namespace quorva::civitai::client
