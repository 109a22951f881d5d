/*
 * Fetches a release listing over HTTP and turns its JSON into typed records, or into an error that
 * says which stage failed. lookup_release builds the request, runs the blocking fetch, checks the
 * status and only then parses the body; the release reader calls the asset reader for its list
 * entries. The write methods produce the same keys that the readers take, and the awaitable form
 * moves the whole lookup to the blocking pool.
 */
#include "runtime/http/release.hpp"

#include <charconv>

#include "runtime/blocking.hpp"
#include "runtime/http/client.hpp"

namespace quorva::runtime::http {

namespace {

namespace json = storage::json;

// The order is part of the code: read switches on a field's position here, and its list of
// required fields uses the same positions. Moving a name means changing both.
constexpr std::string_view kAssetFields[] = {"name", "browser_download_url", "digest", "size"};
constexpr json::StructSpec kAssetSpec{"GithubAsset", kAssetFields, 4, 4};
constexpr std::string_view kReleaseFields[] = {"tag_name", "assets"};
constexpr json::StructSpec kReleaseSpec{"GithubRelease", kReleaseFields, 2, 2};

// The first "name" key decides. Something that is not an object answers false, so it still reaches
// the asset reader and is not silently skipped.
bool has_null_name(const json::Node& asset) {
  if (asset.kind != json::Node::Kind::object) return false;
  for (const auto& [key, value] : asset.members)
    if (key == "name") return value.kind == json::Node::Kind::null;
  return false;
}

// The whole text must be one number that fits: an empty text, trailing characters or an overflow
// give none. A minus sign is accepted.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::unexpected<ReleaseLookupError> lookup_failure(ReleaseLookupError::Kind kind, long status, std::string detail) {
  return std::unexpected(ReleaseLookupError{kind, status, std::nullopt, std::move(detail)});
}

}  // namespace

void GithubAsset::write(json::Writer& w) const {
  w.begin_object();
  w.key("name").string(name);
  w.key("browser_download_url").string(browser_download_url);
  // An absent digest or size is written as an explicit null, which the reader takes back as none.
  w.key("digest").string_or_null(digest);
  w.key("size").integer_or_null(size);
  w.end_object();
}

json::Result<GithubAsset> GithubAsset::read(const json::Reader& rd, const json::Node& node) {
  GithubAsset a;
  auto seen = json::read_struct(rd, node, kAssetSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(a.name, rd.string(n));
      case 1: return json::assign(a.browser_download_url, rd.string(n));
      case 2: return json::assign(a.digest, rd.opt_string(n));
      default: return json::assign(a.size, rd.opt_integer<std::uint64_t>(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Positions 0 and 1 are the name and the download URL; a digest or size that was not seen is no
  // error.
  if (auto e = json::require(rd, node, kAssetSpec, *seen, {0, 1})) return std::unexpected(*e);
  return a;
}

void GithubRelease::write(json::Writer& w) const {
  w.begin_object();
  w.key("tag_name").string(tag_name);
  w.key("assets").begin_array();
  for (const auto& a : assets) a.write(w);
  w.end_array();
  w.end_object();
}

json::Result<GithubRelease> GithubRelease::read(const json::Reader& rd, const json::Node& node) {
  GithubRelease r;
  auto seen = json::read_struct(rd, node, kReleaseSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    if (i == 0) return json::assign(r.tag_name, rd.string(n));
    if (n.kind != json::Node::Kind::array) return rd.invalid_type(n, "a sequence");
    for (const auto& item : n.items) {
      // Must come before the read, because an asset that fails there ends the whole release with
      // its error.
      if (has_null_name(item)) continue;
      auto asset = GithubAsset::read(rd, item);
      if (!asset) return asset.error();
      r.assets.push_back(std::move(*asset));
    }
    return std::nullopt;
  });
  if (!seen) return std::unexpected(seen.error());
  // The assets key has to be present, but an empty array is fine and gives a release without
  // assets.
  if (auto e = json::require(rd, node, kReleaseSpec, *seen, {0, 1})) return std::unexpected(*e);
  return r;
}

std::expected<GithubRelease, ReleaseLookupError> lookup_release(const ReleaseApi& api, std::string_view path,
                                                                std::stop_token stop) {
  // No API named: nowhere to ask, never a default host.
  if (api.base.empty()) return lookup_failure(ReleaseLookupError::Kind::transport, 0, "no release API is set");
  Request request;
  // Plain joining, with no slash added, so the path has to bring its own leading one.
  request.url = api.base + std::string(path);
  std::string accept("Accept: ");
  accept.append(kReleaseAccept);
  // g++ 12 misreads the moved string's small buffer as the copy's bounds (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  request.headers.push_back(std::move(accept));
#pragma GCC diagnostic pop
  Options options;
  options.user_agent = std::string(kReleaseUserAgent);
  options.connect_timeout = api.connect_timeout;
  options.total_timeout = api.total_timeout;
  options.max_body_bytes = kReleaseBodyCap;
  options.allow_loopback_http = api.allow_loopback_http;
  options.ca_file = api.ca_file;

  auto answer = fetch(request, options, stop);
  // The status is the last one the failed transfer saw, so it can be other than 0 although the
  // kind is transport.
  if (!answer) return lookup_failure(ReleaseLookupError::Kind::transport, answer.error().status, answer.error().text());
  if (!answer->success()) {
    ReleaseLookupError e{ReleaseLookupError::Kind::status, answer->status(), std::nullopt,
                         "release lookup answered " + std::to_string(answer->status())};
    const auto remaining = answer->head.header("x-ratelimit-remaining");
    // A missing or unreadable remaining count does not equal 0, so such an answer stays a plain
    // status error with no time set. With a 403, a remaining count of "0" and a reset of
    // "1700000000", the limit lifts 1700000000 seconds after the epoch.
    if ((answer->status() == 403 || answer->status() == 429) && remaining && parse_int(*remaining) == 0) {
      const auto reset = answer->head.header("x-ratelimit-reset");
      const auto seconds = reset ? parse_int(*reset) : std::nullopt;
      e.rate_limited_until = seconds ? std::chrono::system_clock::time_point(std::chrono::seconds(*seconds))
                                     : std::chrono::system_clock::now();
    }
    return std::unexpected(std::move(e));
  }
  // Only a 2xx body gets this far, so a parse failure is reported as unreadable together with its
  // success status, such as 200.
  auto release = json::from_text<GithubRelease>(answer->body);
  if (!release)
    return lookup_failure(ReleaseLookupError::Kind::unreadable, answer->status(), release.error().message);
  return std::move(*release);
}

boost::asio::awaitable<std::expected<GithubRelease, ReleaseLookupError>> lookup_release_async(ReleaseApi api,
                                                                                             std::string path,
                                                                                             std::stop_token stop) {
  // Captures by reference because the parameters were taken by value and live in the coroutine's
  // frame until the lookup has returned.
  co_return co_await runtime::blocking([&] { return lookup_release(api, path, stop); });
}

}  // namespace quorva::runtime::http
