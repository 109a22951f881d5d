#include "llm/server/installer_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorva::llm::server::installer_fetch {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const Hooks* hooks = nullptr;
  std::stop_token stop;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  bool responded = false;
  bool sink_failed = false;
  bool foreign_peer = false;
  std::uint64_t bytes = 0;

  void respond() {
    if (responded) return;
    responded = true;
    if (hooks->on_response) hooks->on_response(content_length);
  }
};

// Called once per header line of every answer, redirects included, so the state is reset at each status
// line and only a 2xx answer's blank line counts as the final one.
size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(buffer, size * count);
  if (starts_with_ci(line, "http/")) {
    t.content_length.reset();
    t.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const auto rest = trim(line.substr(space + 1));
      long code = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
      if (ec == std::errc{} && ptr == rest.data() + 3) t.status = code;
    }
  } else if (starts_with_ci(line, "content-length:")) {
    const auto value = trim(line.substr(std::strlen("content-length:")));
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc{} && ptr == value.data() + value.size() && !value.empty()) t.content_length = n;
  } else if (trim(line).empty() && t.status >= 200 && t.status <= 299) {
    t.respond();
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.respond();
  if (n == 0) return 0;
  if (!t.hooks->on_chunk || !t.hooks->on_chunk(std::span<const char>(data, n))) {
    t.sink_failed = true;
    return 0;  // CURLE_WRITE_ERROR
  }
  t.bytes += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.stop.stop_requested() ? 1 : 0;
}

int on_connected(void* user, char* primary_ip, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (primary_ip != nullptr && is_loopback_address(primary_ip)) return CURL_PREREQFUNC_OK;
  t.foreign_peer = true;
  return CURL_PREREQFUNC_ABORT;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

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

std::expected<std::uint64_t, FetchError> fetch(const Options& options, const Hooks& hooks, std::stop_token stop) {
  using Kind = FetchError::Kind;
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(FetchError{Kind::setup, 0, "curl_easy_init failed"});
  CURL* c = handle.get();

  Transfer t;
  t.hooks = &hooks;
  t.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};

  const char* protocols = options.allow_loopback_http ? "http,https" : "https";
  CURLcode set = CURLE_OK;
  auto opt = [&](auto option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_URL, options.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, protocols);
  opt(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_UNRESTRICTED_AUTH, 0L);
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_NOPROXY, "*");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FAILONERROR, 1L);
  opt(CURLOPT_USERAGENT, options.user_agent.c_str());
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  if (options.ca_file) opt(CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.allow_loopback_http) {
    opt(CURLOPT_PREREQFUNCTION, &on_connected);
    opt(CURLOPT_PREREQDATA, &t);
  }
  if (set != CURLE_OK) return std::unexpected(FetchError{Kind::setup, 0, curl_easy_strerror(set)});

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (t.sink_failed) return std::unexpected(FetchError{Kind::sink, status, "the body could not be stored"});
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())
    return std::unexpected(FetchError{Kind::cancelled, status, "cancelled"});
  if (t.foreign_peer)
    return std::unexpected(FetchError{Kind::transport, status, "connection to a non-loopback address refused"});
  if (rc == CURLE_HTTP_RETURNED_ERROR) return std::unexpected(FetchError{Kind::status, status, detail});
  if (rc != CURLE_OK) return std::unexpected(FetchError{Kind::transport, status, detail});
  if (status < 200 || status > 299)
    return std::unexpected(FetchError{Kind::status, status, "HTTP status " + std::to_string(status)});
  return t.bytes;
}

}  // namespace quorva::llm::server::installer_fetch
