#pragma once
// The error of every language-model backend operation, of a failed item of a token stream and of the
// model-file operations (deletion, downloads).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorva::llm {

struct BackendError {
  enum class Kind : std::uint8_t {
    not_configured,
    unreachable,
    model_not_found,
    model_load_failed,
    unsupported,
    too_large,
    internal,
  };

  Kind kind = Kind::internal;
  // The carried text; empty for the kinds that carry none.
  std::string detail;

  static BackendError not_configured() { return {Kind::not_configured, {}}; }
  static BackendError unreachable(std::string detail) { return {Kind::unreachable, std::move(detail)}; }
  static BackendError model_not_found(std::string id) { return {Kind::model_not_found, std::move(id)}; }
  static BackendError model_load_failed(std::string detail) { return {Kind::model_load_failed, std::move(detail)}; }
  static BackendError unsupported() { return {Kind::unsupported, {}}; }
  static BackendError too_large() { return {Kind::too_large, {}}; }
  static BackendError internal(std::string detail) { return {Kind::internal, std::move(detail)}; }

  // The display text, e.g. "model not found: qwen"; ModelLoadFailed does not show what it carries.
  std::string text() const;
  // "not_configured", "unreachable", "model_not_found", "model_load_failed", "unsupported", "too_large",
  // "internal".
  std::string_view code() const;

  friend bool operator==(const BackendError&, const BackendError&) = default;
};

// ---- Turning trouble with the local server into a BackendError ----

// A failed HTTP exchange as the client reported it: whether it failed to connect, and its own words.
struct TransportFailure {
  bool connect = false;
  std::string text;
  // The request was never sent: the client could not be built.
  bool setup = false;

  friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
};

// From a libcurl result code (CURLcode) and the request's error buffer (empty: curl's text for the code).
TransportFailure transport_failure_from_curl(int curl_code, std::string_view error_buffer);

// A failure to connect is Unreachable, any other (time-out, protocol, body) Internal; both carry the text.
BackendError map_transport_error(const TransportFailure& failure);

// An error text of the server by its phrases: memory, load failure, unsupported model, else Internal.
BackendError classify_server_error(std::string_view text);

// "502 Bad Gateway": the status and its reason phrase (the number alone for an unknown status).
std::string status_with_reason(long status);

// An answer of the server with a status outside 200..299: the message from its error body ({"error":
// {"message": text}}, {"error": text}, or the whole body), classified; an empty message is Internal naming
// the endpoint and status. Logs a warning either way. The status never chooses the variant.
BackendError backend_error_from_response(long status, std::string_view body, std::string_view endpoint);

}  // namespace quorva::llm
