/*
 * Checks how a release download is scored from its file name, and that the result carries the
 * asset's own fields along. The assets are built in memory, so nothing is fetched.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/server/release_asset.hpp"

using quorva::runtime::http::GithubAsset;
using quorva::llm::server::release_asset::ScoredAsset;
using quorva::llm::server::release_asset::score_asset;

namespace {

GithubAsset asset(std::string name) {
  return GithubAsset{name, "https://example.invalid/download/" + name, std::nullopt, std::nullopt};
}

}  // namespace

TEST(ReleaseAssetScore, ByNameWordsIgnoringAsciiCase) {
  // The expected scores add up as 60 for x86_64, 40 for vulkan and minus 50 for cuda or rocm, so
  // x86_64 with rocm and vulkan gives 60 + 40 - 50 = 50. A name without linux has no score at all,
  // which is different from 0.
  struct Case {
    const char* name;
    std::optional<int> score;
  } cases[] = {
      {"sd-master-linux-x86_64-vulkan.zip", 100},
      {"sd-master-Linux-X86_64.zip", 60},
      {"sd-linux-vulkan-arm64.zip", 40},
      {"sd-master-linux-x86_64-cuda12.zip", 10},
      {"sd-master-linux-x86_64-rocm-vulkan.zip", 50},
      {"sd-master-1234567-bin-Linux-Ubuntu-24.04-x86_64-rocm-7.2.1.zip", 10},
      {"sd-linux-arm64.zip", 0},
      {"sd-linux-CUDA.zip", -50},
      {"sd-master-win-x86_64-vulkan.zip", std::nullopt},
      {"sd-master-macos.zip", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto scored = score_asset(asset(c.name));
    ASSERT_EQ(scored.has_value(), c.score.has_value()) << c.name;
    if (scored) {
      EXPECT_EQ(scored->score, *c.score) << c.name;
    }
  }
}

TEST(ReleaseAssetScore, CopiesTheAssetFields) {
  GithubAsset a{"sd-Linux-x86_64-vulkan.zip", "https://example.invalid/a.zip", "sha256:" + std::string(64, 'a'), 1024};
  EXPECT_EQ(score_asset(a), (ScoredAsset{100, 1024, a.name, a.browser_download_url, a.digest}));
  a.digest.reset();
  a.size.reset();
  EXPECT_EQ(score_asset(a), (ScoredAsset{100, std::nullopt, a.name, a.browser_download_url, std::nullopt}));
}
