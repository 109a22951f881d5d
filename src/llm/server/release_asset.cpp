/*
 * Rates one release asset by the words found in its lower-cased name, so a caller can rank a whole
 * release without opening an archive.
 */
#include "llm/server/release_asset.hpp"

#include "llm/metadata/filename.hpp"

namespace quorva::llm::server::release_asset {

std::optional<ScoredAsset> score_asset(const runtime::http::GithubAsset& asset) {
  const std::string name = metadata::filename::ascii_lower(asset.name);
  auto has = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  if (!has("linux")) return std::nullopt;
  const bool x86_64 = has("x86_64");
  const bool vulkan = has("vulkan");
  std::int32_t score = x86_64 && vulkan ? 100 : x86_64 ? 60 : vulkan ? 40 : 0;
  // "linux" with "cuda" alone comes to -50; such an asset is still returned.
  if (has("cuda") || has("rocm")) score -= 50;
  return ScoredAsset{score, asset.size, asset.name, asset.browser_download_url, asset.digest};
}

}  // namespace quorva::llm::server::release_asset
