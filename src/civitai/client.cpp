#include "civitai/client.hpp"

#include "diagnostics/log.hpp"
#include "llm/hf.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/client.hpp"

namespace quorva::civitai::client {
namespace {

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

std::string_view reason_code(CivitaiError error) {
  switch (error) {
    case CivitaiError::Network:
    case CivitaiError::BadResponse: return "network";
    case CivitaiError::InvalidInput: return "invalid_input";
    case CivitaiError::NotFound: return "not_found";
    case CivitaiError::Unauthorized: return "unauthorized";
    case CivitaiError::RateLimited: return "rate_limited";
  }
  return "network";
}

std::expected<std::string, CivitaiError> fetch_capped_json_blocking(const runtime::http::Options& client,
                                                                   const std::string& url, std::stop_token stop) {
  std::string body;
  long refused_status = 0;  // a non-2xx head, left unread
  bool over_cap = false;
  bool head_seen = false;

  runtime::http::BodyHooks hooks;
  hooks.on_head = [&](const runtime::http::Head& head) {
    head_seen = true;
    if (!head.success()) {
      refused_status = head.status;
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
    if (body.size() + chunk.size() > kBodyCap) {
      over_cap = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto head = runtime::http::fetch_chunks(runtime::http::Request{url, std::nullopt, {}}, client, std::move(hooks),
                                          std::move(stop));
  if (refused_status != 0) {
    const auto variant = from_status(refused_status);
    log::warn(kLogTarget, "civitai http error",
              {{"status", static_cast<std::uint16_t>(refused_status)}, {"reason", reason_code(variant)}});
    return std::unexpected(variant);
  }
  if (over_cap) {
    log::warn(kLogTarget, "civitai response exceeded cap", {{"limit", kBodyCap}});
    return std::unexpected(CivitaiError::BadResponse);
  }
  if (!head) {
    const auto& e = head.error();
    const bool timeout = e.kind == runtime::http::Error::Kind::timeout;
    log::warn(kLogTarget, head_seen ? "civitai response stream failed" : "civitai request failed",
              {{"timeout", timeout}, {"connect", e.connecting}});
    return std::unexpected(CivitaiError::Network);
  }
  return body;
}

boost::asio::awaitable<std::expected<std::string, CivitaiError>> fetch_capped_json(runtime::http::Options client,
                                                                                  std::string url,
                                                                                  std::stop_token stop) {
  co_return co_await runtime::blocking([&] { return fetch_capped_json_blocking(client, url, stop); });
}

namespace detail {

CivitaiError parse_failed(std::string_view context, const storage::json::Error& error) {
  log::warn(kLogTarget, "civitai json parse failed", {{"context", context}, {"error", error.message}});
  return CivitaiError::BadResponse;
}

}  // namespace detail

std::string urlencode(std::string_view text) { return llm::hf::urlencode(text); }

}  // namespace quorva::civitai::client
