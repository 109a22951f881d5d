#pragma once
// A release of the code-hosting service as its REST API answers it, and the one lookup of such an answer
// (the engine installer reads its pinned tag's listing, the image runner installer the latest release).
// It knows nothing of either: the callers pick their asset from the listing.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json.hpp"

namespace quorva::runtime::http {

// One asset of a release as the release listing gives it.
struct GithubAsset {
  std::string name;  // the asset's file name
  std::string browser_download_url;
  std::optional<std::string> digest;  // "sha256:" + hex digest, when the host gives one
  std::optional<std::uint64_t> size;  // bytes

  friend bool operator==(const GithubAsset&, const GithubAsset&) = default;
  void write(storage::json::Writer& w) const;
  // "name" and "browser_download_url" required; "digest" and "size" absent or null read as none; other keys
  // (the listing carries many) are ignored.
  static storage::json::Result<GithubAsset> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct GithubRelease {
  std::string tag_name;
  std::vector<GithubAsset> assets;

  friend bool operator==(const GithubRelease&, const GithubRelease&) = default;
  void write(storage::json::Writer& w) const;
  // "tag_name" and "assets" required, other keys ignored. An asset whose "name" is null is left out (it
  // cannot be asked for by name); any other malformed asset fails the whole record.
  static storage::json::Result<GithubRelease> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

inline constexpr std::string_view kReleaseUserAgent = "QuorvaDesktop/0.1.0-alpha.1";
inline constexpr std::string_view kReleaseAccept = "application/vnd.github+json";
// A release listing is a few kilobytes per asset; anything past this is not one.
inline constexpr std::uint64_t kReleaseBodyCap = 4ULL << 20;

// Where the release API is and how long a lookup may take. Production uses the defaults.
struct ReleaseApi {
  std::string base = "https://api.github.com";
  std::chrono::milliseconds connect_timeout{8'000};
  std::chrono::milliseconds total_timeout{60'000};
  // Tests only: plain http, and then only to loopback addresses.
  bool allow_loopback_http = false;
  // Trust these certificates instead of the system store (a test server's own).
  std::optional<std::filesystem::path> ca_file;

  friend bool operator==(const ReleaseApi&, const ReleaseApi&) = default;
};

struct ReleaseLookupError {
  enum class Kind : std::uint8_t {
    transport,   // no answer: the client, the connection, TLS, a time-out, a refused redirect, too large a body
    status,      // an answer outside 200 to 299
    unreadable,  // a 2xx whose body is not a release
  };
  Kind kind = Kind::transport;
  long status = 0;
  // A 403 or 429 with "x-ratelimit-remaining: 0": when the limit lifts ("x-ratelimit-reset", seconds since
  // the epoch), or the answer's time when that header is missing or unreadable.
  std::optional<std::chrono::system_clock::time_point> rate_limited_until;
  std::string detail;
};

// GET <base><path> ("/repos/<owner>/<name>/releases/latest", ".../releases/tags/<tag>") with the API's
// Accept header and the user agent, no credentials, redirects followed (a renamed repository answers 301),
// the body capped at kReleaseBodyCap. Blocking.
std::expected<GithubRelease, ReleaseLookupError> lookup_release(const ReleaseApi& api, std::string_view path,
                                                                std::stop_token stop = {});

// The same on the blocking pool.
boost::asio::awaitable<std::expected<GithubRelease, ReleaseLookupError>> lookup_release_async(ReleaseApi api,
                                                                                             std::string path,
                                                                                             std::stop_token stop = {});

}  // namespace quorva::runtime::http
