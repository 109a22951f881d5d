#pragma once
// Where the catalog lives and how long its requests may take. Production uses the defaults; tests pass a
// record pointing at a loopback stand-in with short time-outs.

#include <chrono>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "runtime/http/options.hpp"

namespace quorva::civitai {

inline constexpr std::string_view kImageHostPrefix = "https://image.civitai.com/";
// The catalog's public, search-only key, the one its own web pages send to the search index; a setting
// ("civitai_search_key") can replace it.
inline constexpr std::string_view kPublicSearchKey = "8c46eb2508e21db1e9828a97968d91ab1ca1caa5f70a00e88a2ba1e286603b61";

struct Endpoints {
  // Every REST path ("/models/…", "/model-versions/…") is appended to this.
  std::string rest_base = "https://civitai.com/api/v1";
  // Sample images and search thumbnails are kept only when their address starts with this; it ends in "/"
  // so the host is matched exactly.
  std::string image_host_prefix{kImageHostPrefix};
  // The segment naming the catalog's image account on the image host; a bare image id is served under it.
  std::string image_account_segment = "xG1nkqKTMzGDvpLrqFT7WA";
  // The search index's multi-search address and the key it wants as "Bearer".
  std::string multi_search_url = "https://search-new.civitai.com/multi-search";
  std::string search_key{kPublicSearchKey};
  // The site's bare domain in lower case: a pasted page address holds it before "/models/<id>".
  std::string page_domain = "civitai.com";

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // Lookups of one version; model answers and searches, which can be large, get the longer one.
  std::chrono::milliseconds short_total{std::chrono::seconds(15)};
  std::chrono::milliseconds long_total{std::chrono::seconds(20)};

  // Tests only: plain http, and then only to a loopback address.
  bool allow_loopback_http = false;

  // The client settings of one catalog request with this total time-out: no redirects followed, the
  // program's user agent, no proxy (the HTTP layer ignores the environment's).
  runtime::http::Options client(std::chrono::milliseconds total) const;

  // The production record with the search key of these settings, when they set one.
  static Endpoints from_settings(const config::DesktopSettings& settings);
};

}  // namespace quorva::civitai
