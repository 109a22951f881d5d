#pragma once
// Where the catalog lives and how long its requests may take. Production uses the defaults; tests pass a
// record pointing at a loopback stand-in with short time-outs.

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/http/options.hpp"

namespace quorva::civitai {

inline constexpr std::string_view kImageHostPrefix = "https://image.civitai.com/";

struct Endpoints {
  // Every REST path ("/models/…", "/model-versions/…") is appended to this.
  std::string rest_base = "https://civitai.com/api/v1";
  // Sample images and search thumbnails are kept only when their address starts with this; it ends in "/"
  // so the host is matched exactly.
  std::string image_host_prefix{kImageHostPrefix};

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // Lookups of one version; model answers and searches, which can be large, get the longer one.
  std::chrono::milliseconds short_total{std::chrono::seconds(15)};
  std::chrono::milliseconds long_total{std::chrono::seconds(20)};

  // Tests only: plain http, and then only to a loopback address.
  bool allow_loopback_http = false;

  // The client settings of one catalog request with this total time-out: no redirects followed, the
  // program's user agent, no proxy (the HTTP layer ignores the environment's).
  runtime::http::Options client(std::chrono::milliseconds total) const;
};

}  // namespace quorva::civitai
