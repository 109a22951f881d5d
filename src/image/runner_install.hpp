#pragma once
// Installing the stable-diffusion.cpp runner from its latest release (a phone asks for it): the release
// lookup, the choice of the Linux archive, its download through the download engine, verified against the
// digest the release lists, the unpacking into the runner directory under the release's tag, and the runner
// found afterwards.
//
// The tag and the asset name become a directory and a file name, so both must be plain names; an asset
// without a SHA-256 digest is never downloaded. The archive lands in a private directory beside the runner
// directory (never inside it: discovery walks it), is unpacked there with limits, and replaces bin/<tag>
// only when the unpacking succeeded. One install runs at a time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/job.hpp"
#include "image/context.hpp"
#include "image/endpoints.hpp"
#include "image/image_backend_error.hpp"
#include "image/state/types.hpp"
#include "runtime/http/release.hpp"
#include "storage/json.hpp"

namespace quorva::image::runner_install {

using runtime::http::GithubAsset;
using runtime::http::GithubRelease;

// ---- the installer ----

inline constexpr std::string_view kRunnerUserAgent = "QuorvaDesktop/0.1.0-alpha.1";
// Unpacking limits of a runner archive.
inline constexpr std::uint64_t kMaxRunnerEntries = 10'000;
inline constexpr std::uint64_t kMaxRunnerBytes = 4ULL << 30;

struct RunnerInstallProgress {
  std::string stage;  // "downloading", "verifying", "extracting", "done"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::uint8_t> percent;  // absent while the total is 0

  friend bool operator==(const RunnerInstallProgress&, const RunnerInstallProgress&) = default;
  void write(storage::json::Writer& w) const;  // "percent" as null when absent
};
using RunnerProgressFn = std::function<void(const RunnerInstallProgress&)>;

// [A-Za-z0-9._-]{1,128}, neither "." nor "..": a release tag or asset name that may name a directory or file.
bool is_plain_release_name(std::string_view name);

// The hex digest of a "sha256:" + 64 hex digits text; none for anything else.
std::optional<std::string> sha256_of_digest(const std::optional<std::string>& digest);

// Among the assets whose plain name (ASCII case ignored) ends in ".zip" and names "linux": the best score
// (x86_64 and Vulkan preferred, CUDA and ROCm pushed back), ties by name in byte order.
std::optional<GithubAsset> select_runner_asset(std::span<const GithubAsset> assets);
std::optional<GithubAsset> select_runner_asset(const GithubRelease& release);

// Unpacks the zip into the existing directory `dest`, confined to it, within the runner limits; links
// stay only when they lead inside. io for the file system; extract_failed for a damaged, hostile or
// oversized archive.
std::expected<void, ImageBackendError> extract_runner_zip(const std::filesystem::path& archive,
                                                          const std::filesystem::path& dest);

// The download of the chosen asset into the install's private directory.
class ImageRunnerJob final : public downloads::job::DownloadJob {
 public:
  ImageRunnerJob(const GithubAsset& asset, std::string sha256, std::filesystem::path target, bool loopback_http);
  std::string_view id() const override { return id_; }
  std::string_view url() const override { return url_; }
  const std::filesystem::path& target_path() const override { return target_; }
  std::string_view part_extension() const override { return "part"; }
  std::expected<downloads::helpers::DownloadClient, downloads::types::DownloadError> build_client() const override;
  std::optional<std::string> expected_sha256() const override { return sha256_; }
  // Hashed while it streams: the engine checks a digest only so.
  downloads::job::JobConfig config() const override;

 private:
  std::string id_;
  std::string url_;
  std::filesystem::path target_;
  std::string sha256_;
  bool loopback_http_;
};

// The engine's reports as the caller sees them: "verifying" at 100, else "downloading" with a percent capped
// at 99 (none while no total is known; the asset's size stands in for a missing total).
downloads::types::JobEventCallback runner_progress_adapter(RunnerProgressFn on_progress,
                                                           std::optional<std::uint64_t> size_hint);

// The whole install with the image context's places, one at a time per context. Returns the runner's status
// once it is found.
boost::asio::awaitable<std::expected<state::ImageRunnerStatus, ImageBackendError>> install_image_runner(
    ImageHandle image, RunnerProgressFn on_progress);

}  // namespace quorva::image::runner_install
