#pragma once
// Installing the stable-diffusion.cpp runner from its latest release. So far: the release asset record.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/json.hpp"

namespace quorva::image::runner_install {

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

}  // namespace quorva::image::runner_install
