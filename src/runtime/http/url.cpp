/*
 * Takes URLs apart and builds them from escaped pieces, and decides whether a host or peer address
 * is this machine. Parsing is left to libcurl, whose handle and strings are released here, so
 * callers receive plain values. The two loopback tests are separate because one judges a name as
 * written in a URL and the other a numeric address.
 */
#include "runtime/http/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <memory>

namespace quorva::runtime::http::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the piece out and frees curl's own buffer; a piece the URL lacks comes back as none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, or a byte from 0x80 up could turn negative and index before kHex.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // "/" is 0x2F, so its high half 2 and low half 15 give "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<Parts> split(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With no flags set, curl does not guess a scheme, so "example.com/x" is refused.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  Parts parts{lower(*scheme), part(u.get(), CURLUPART_HOST).value_or(""),
              part(u.get(), CURLUPART_PATH).value_or("/")};
  parts.port = part(u.get(), CURLUPART_PORT).value_or("");
  parts.has_userinfo = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
  return parts;
}

bool is_loopback_host(std::string_view host_text) {
  const std::string host = lower(host_text);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form only.
  int parts = 0;
  std::size_t pos = 0;
  std::uint32_t first = 0;
  // The "<=" lets a trailing dot produce one more, empty piece, which is refused below.
  while (pos <= host.size()) {
    const auto dot = host.find('.', pos);
    const auto piece = std::string_view(host).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

bool is_loopback_address(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace quorva::runtime::http::url
