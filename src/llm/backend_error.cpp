/*
 * Turns failures in talking to a local model server into one BackendError with a display text and
 * a stable code. Trouble below HTTP arrives as a curl result, becomes a TransportFailure, and is
 * then split by whether a connection was made. An HTTP error answer takes the other path: a
 * message is dug out of the body, logged, and sorted into a kind by the phrases it contains. The
 * functions share no mutable state, so they can be called in any order.
 */
#include "llm/backend_error.hpp"

#include <curl/curl.h>

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "llm/metadata/filename.hpp"

namespace quorva::llm {

std::string BackendError::text() const {
  switch (kind) {
    case Kind::not_configured: return "backend is not configured";
    case Kind::unreachable: return "backend is unreachable: " + detail;
    case Kind::model_not_found: return "model not found: " + detail;
    case Kind::model_load_failed: return "model failed to load";
    case Kind::unsupported: return "model is unsupported";
    case Kind::too_large: return "model is too large for available memory";
    case Kind::internal: return "internal error: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, which a cast can produce; without
  // it control would run off the end of the function. code() ends the same way, so both treat such
  // a value as internal.
  return "internal error: " + detail;
}

std::string_view BackendError::code() const {
  switch (kind) {
    case Kind::not_configured: return "not_configured";
    case Kind::unreachable: return "unreachable";
    case Kind::model_not_found: return "model_not_found";
    case Kind::model_load_failed: return "model_load_failed";
    case Kind::unsupported: return "unsupported";
    case Kind::too_large: return "too_large";
    case Kind::internal: return "internal";
  }
  return "internal";
}

}  // namespace quorva::llm


namespace quorva::llm {
namespace {

constexpr std::string_view kErrorsTarget = "quorva_desktop_lib::llm::server::errors";
constexpr std::size_t kExcerptChars = 200;

// The comparison is exact, so callers pass a lowered haystack and write the needles in lower case.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

}  // namespace

// The setup flag keeps its default of false here, since a curl result code means that a request
// was attempted.
TransportFailure transport_failure_from_curl(int curl_code, std::string_view error_buffer) {
  const auto code = static_cast<CURLcode>(curl_code);
  // Failing to resolve the host or proxy name counts as not connecting, because no server was
  // reached in that case either. A time-out is not in this list, so it ends up as internal.
  const bool connect =
      code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
  // The buffer is preferred because curl writes request-specific details there, while
  // curl_easy_strerror gives only a general sentence for the code.
  std::string text = error_buffer.empty() ? std::string(curl_easy_strerror(code)) : std::string(error_buffer);
  return TransportFailure{connect, std::move(text)};
}

BackendError map_transport_error(const TransportFailure& failure) {
  return failure.connect ? BackendError::unreachable(failure.text) : BackendError::internal(failure.text);
}

// The checks run from the most specific cause to the broadest, and the first match wins. "Failed
// to load model: out of memory" therefore gives too_large, although it also matches both later
// lists.
BackendError classify_server_error(std::string_view text) {
  const std::string lower = metadata::filename::ascii_lower(text);
  if (contains_any(lower, {"not enough memory", "out of memory", "insufficient memory", "cannot allocate memory"})) {
    return BackendError::too_large();
  }
  if (contains_any(lower, {"unable to load model", "failed to load model"})) {
    // The excerpt is cut from the original text, not the lowered copy, so its letter case
    // survives. BackendError::text() leaves it out, so it can be read only through detail.
    return BackendError::model_load_failed(std::string(diagnostics::text::first_chars(text, kExcerptChars)));
  }
  // The bare "load" also occurs in the load-failure phrases above, so this test has to stay after
  // that one; moved ahead of it, model_load_failed would not be returned from here.
  if (contains_any(lower, {"unsupported model architecture", "unknown model format", "unsupported architecture",
                           "unsupported model", "unknown architecture", "invalid model", "invalid file",
                           "unknown model", "load"})) {
    return BackendError::unsupported();
  }
  // The server's own words are not carried in this case; backend_error_from_response has already
  // logged an excerpt of them.
  return BackendError::internal("engine returned an error");
}

std::string status_with_reason(long status) {
  const auto reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

BackendError backend_error_from_response(long status, std::string_view body, std::string_view endpoint) {
  const std::string text = diagnostics::text::lossy(body);
  // The whole body is the starting value, and it stays whenever the JSON has no usable error text:
  // for example {"error": 5}, an array, or an error object whose message is not a string.
  std::string message = text;
  try {
    const auto envelope = nlohmann::json::parse(text);
    if (envelope.is_object()) {
      const auto it = envelope.find("error");
      if (it != envelope.end()) {
        if (it->is_string()) {
          message = it->get<std::string>();
        } else if (it->is_object()) {
          const auto m = it->find("message");
          if (m != it->end() && m->is_string()) message = m->get<std::string>();
        }
      }
    }
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the whole body is the message.
  }

  // Both an empty body and an explicit empty message, such as {"error": ""}, arrive here. An empty
  // body fails to parse, which leaves the message empty. With status 502 the detail ends in
  // "returned 502 Bad Gateway".
  if (message.empty()) {
    log::warn(kErrorsTarget, "engine returned empty error response", {{"endpoint", endpoint}, {"status", status}});
    return BackendError::internal("engine " + std::string(endpoint) + " returned " + status_with_reason(status));
  }
  log::warn(kErrorsTarget, "engine returned error response",
            {{"endpoint", endpoint},
             {"status", status},
             {"error_excerpt", diagnostics::text::first_chars(message, kExcerptChars)}});
  // Classification sees the full message; the limit of 200 characters applies only to the logged
  // excerpt, so a telling phrase further on still counts.
  return classify_server_error(message);
}

}  // namespace quorva::llm
