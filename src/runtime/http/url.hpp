#pragma once
// URL pieces and the loopback tests behind the "plain http to loopback only" rule.

#include <optional>
#include <string>
#include <string_view>

namespace quorva::runtime::http::url {

struct Parts {
  std::string scheme;  // lower-case
  std::string host;    // as written, IPv6 in brackets; empty for a URL without one (file:)
  std::string path;    // "/" when the URL has none
  std::string port;    // as written; empty when the URL names none
  bool has_userinfo = false;  // a user name or password before the host
};

// Every byte but ASCII letters, digits, "-", ".", "_", "~" and the bytes of `keep` as "%XX" (upper-case hex).
// The one encoder for query values, path segments and file: URIs.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// An absolute URL split by libcurl's parser; none when it is not one.
std::optional<Parts> split(std::string_view url);

// A host name that can only mean this machine: "localhost", "[::1]" or "::1", or 127.0.0.0/8 written as a
// dotted quad. Letter case is ignored.
bool is_loopback_host(std::string_view host);

// A textual address (as libcurl reports the peer) in 127.0.0.0/8, ::1, or an IPv4-mapped 127.x address.
bool is_loopback_address(std::string_view ip);

}  // namespace quorva::runtime::http::url
