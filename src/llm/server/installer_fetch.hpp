#pragma once
// One streamed HTTPS download for the program installers. Redirects are followed (release hosts answer 302
// to a storage host) but only to HTTPS, at most 10 of them, never with credentials; no proxy. The body goes
// to the caller chunk by chunk, so nothing is held in memory. Blocking: run it on the blocking pool or a
// thread of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorva::llm::server::installer_fetch {

inline constexpr long kMaxRedirects = 10;

struct Options {
  std::string url;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{1'800'000};  // the whole transfer, redirects included
  // Tests only: also accept plain http, and then every connection (redirect targets included) must go to a
  // loopback address.
  bool allow_loopback_http = false;
  // Trust these certificates instead of the system store (a test server's own certificate).
  std::optional<std::filesystem::path> ca_file;
};

struct Hooks {
  // Once, when the final answer's headers are in and its status is 2xx: the Content-Length, when given.
  std::function<void(std::optional<std::uint64_t> total)> on_response;
  // Each body chunk of that answer; false stops the transfer (a sink failure).
  std::function<bool(std::span<const char> chunk)> on_chunk;
};

struct FetchError {
  enum class Kind : std::uint8_t {
    setup,      // the client could not be built
    transport,  // connection, TLS, time-out, refused redirect, cut body
    status,     // the final answer's status is not 2xx
    sink,       // on_chunk refused a chunk
    cancelled,  // the stop token was triggered
  };
  Kind kind = Kind::transport;
  long status = 0;  // the last HTTP status seen, 0 when none
  std::string detail;
};

// Runs the transfer to its end. Answers the number of body bytes handed to on_chunk.
std::expected<std::uint64_t, FetchError> fetch(const Options& options, const Hooks& hooks,
                                               std::stop_token stop = {});

// Whether a textual address (as libcurl reports the peer) is a loopback one: 127.0.0.0/8, ::1, or an
// IPv4-mapped 127.x address.
bool is_loopback_address(std::string_view ip);

}  // namespace quorva::llm::server::installer_fetch
