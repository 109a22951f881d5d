#pragma once
// Why an HTTP call failed.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorva::runtime::http {

struct Error {
  enum class Kind : std::uint8_t {
    setup,      // the client could not be built, or the URL is not one
    refused,    // against the rules: a scheme, a redirect target, a non-loopback peer, too many redirects
    connect,    // the host could not be resolved or reached
    tls,        // the TLS handshake or the certificate check failed
    timeout,    // the connect, total or stall time-out passed
    status,     // a download's final answer is not 2xx
    too_large,  // the body passed its cap
    sink,       // the caller's hook ended the transfer
    cancelled,  // the stop token was triggered
    transport,  // anything else on the wire: a cut body, a protocol error
  };

  Kind kind = Kind::transport;
  long status = 0;     // the last HTTP status seen, 0 when none
  int curl_code = 0;   // libcurl's result code, 0 when the failure is the layer's own
  std::string detail;  // libcurl's words for it, or the layer's
  // No connection to the final host was made yet (resolving, connecting, the TLS handshake).
  bool while_connecting = false;

  // "setup", "refused", "connect", ...
  std::string_view code() const;
  // "could not connect: <detail>".
  std::string text() const;
};

}  // namespace quorva::runtime::http
