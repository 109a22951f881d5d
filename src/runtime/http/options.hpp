#pragma once
// The rules of one HTTP call, filled by the caller from its own Endpoints record. Every call also gets the
// fixed rules of the layer: no proxy (whatever the environment says, unless environment_proxy), TLS
// verified, no credentials or cookies carried to another host, no Accept-Encoding, redirects only to HTTPS.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorva::runtime::http {

inline constexpr long kMaxRedirects = 10;

class ConnectionShare;

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  // Connect to the last byte, redirects and streamed bodies included; zero: none.
  std::chrono::milliseconds total_timeout{0};
  // Ends the transfer when no byte moved either way for this long (checked about once a second, from the
  // start of the exchange); zero: never.
  std::chrono::seconds stall_timeout{0};
  // Ends the transfer when fewer than `low_speed_bytes_per_second` moved on average over `low_speed_time`;
  // a zero time: never. Unlike a total time-out it lets a long but healthy download finish.
  std::uint32_t low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_time{0};
  // The most body bytes of the final answer that are taken (see each call shape); none: the shape's default.
  std::optional<std::uint64_t> max_body_bytes;
  // Follow at most kMaxRedirects redirects; off: a 3xx is the answer.
  bool follow_redirects = true;
  // Also plain http, and then every connection, redirect targets included, must reach a loopback address:
  // tests, and the engine on 127.0.0.1. Without it only https URLs are accepted.
  bool allow_loopback_http = false;
  // Trust these certificates instead of the system store (a test server's own certificate).
  std::optional<std::filesystem::path> ca_file;
  // Empty: no User-Agent header.
  std::string user_agent;
  // libcurl's receive buffer; larger ones mean fewer, larger body chunks for bulk transfers. None: its default.
  std::optional<std::size_t> receive_buffer_bytes;
  // Use the proxy the environment names ("https_proxy", "no_proxy", ...) instead of none. Only for callers
  // whose contract asks for it.
  bool environment_proxy = false;
  // Draw connections, DNS answers and TLS sessions from this pool; none: the transfer's own.
  std::shared_ptr<ConnectionShare> share;
};

}  // namespace quorva::runtime::http
