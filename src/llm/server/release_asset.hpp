#pragma once
// How well a release archive of the image runner suits this host: Linux builds only, x86-64 and Vulkan
// preferred, CUDA and ROCm builds pushed back. The installer sorts the scored assets and takes the first.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/http/release.hpp"

namespace quorva::llm::server::release_asset {

struct ScoredAsset {
  std::int32_t score = 0;
  std::optional<std::uint64_t> size;
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;

  friend bool operator==(const ScoredAsset&, const ScoredAsset&) = default;
};

// Nothing for an asset whose name (ASCII case ignored) lacks "linux"; otherwise 100 for "x86_64" with
// "vulkan", 60 for "x86_64" alone, 40 for "vulkan" alone, 0 for neither, less 50 for "cuda" or "rocm".
std::optional<ScoredAsset> score_asset(const runtime::http::GithubAsset& asset);

}  // namespace quorva::llm::server::release_asset
