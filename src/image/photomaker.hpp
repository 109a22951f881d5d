#pragma once
// PhotoMaker v1: its weights (where they live, the install against a digest, the silent background install,
// removal) and its use in a generation (the face-anchor route, the run directory that holds the reference
// image, the trigger word its prompts need).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/image_backend_error.hpp"
#include "image/state/types.hpp"
#include "image/weight_install.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::image::photomaker {

inline constexpr std::string_view kWeightsFile = "photomaker-v1.safetensors";
inline constexpr std::string_view kJobId = "photomaker-v1";
inline constexpr std::string_view kRepo = "TencentARC/PhotoMaker";
// The published SHA-256 of photomaker-v1.safetensors, used when the hub names no live digest. While it is
// the all-zero placeholder such an install is refused (see the README).
inline constexpr std::string_view kPinnedSha256 = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kLogTarget = "image.photomaker.autoinstall";

// <app data>/image/photomaker, created when missing (a failure is ignored).
std::filesystem::path photomaker_dir();
std::filesystem::path photomaker_v1_path();
bool is_v1_installed();
// The hub's download address of the weights.
std::string weights_url(const weight_install::Sources& sources);

struct InstallProgress {
  std::string stage;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};
using ProgressCallback = std::function<void(const InstallProgress&)>;

// In place: ("verifying", 1, 1). Otherwise the engine's reports in bytes, then ("done", 1, 1). A second
// install of the same file waits for the first and then finds it in place.
boost::asio::awaitable<std::expected<void, ImageBackendError>> install_v1_with_progress(
    ImageHandle image, ProgressCallback progress, weight_install::Sources sources = {});

boost::asio::awaitable<std::optional<std::string>> fetch_live_sha256(std::string url,
                                                                    weight_install::Sources sources = {});

// Starts the silent background install on `runtime` when the weights are missing and no install is running
// or failed less than 300 s ago (the image context's state). Without a run time the state goes back to idle
// and nothing starts.
void maybe_kick_background_install(runtime::IoRuntime* runtime, ImageHandle image,
                                   weight_install::Sources sources = {});

// Removes the weights; a path that cannot be read is success. Failure: io.
boost::asio::awaitable<std::expected<void, ImageBackendError>> uninstall_v1();

// Runs.

enum class AnchorBackend : std::uint8_t { PhotoMakerV1 = 0, FluxKontextRef = 1, IpAdapterFaceSd15 = 2, None = 3 };

// <app data>/image/photomaker/runs, created when missing.
std::filesystem::path photomaker_runs_dir();
// ASCII letters, digits, "_" and "-" kept (others dropped), at most 64; "anon" when nothing is left.
std::string sanitize_run_id(std::string_view id);
std::optional<state::ImageModelKind> resolve_active_family(const config::DownloadPaths& paths,
                                                           const std::optional<std::string>& model_id);
AnchorBackend resolve_anchor_backend(const config::DownloadPaths& paths, const std::optional<std::string>& model_id);
bool prompt_has_photomaker_trigger(std::string_view prompt);
std::string ensure_photomaker_trigger(std::string_view prompt);

// Wipes each regular file in `dir`, then removes the directory; never fails, reports nothing.
boost::asio::awaitable<void> cleanup_run_dir(std::filesystem::path dir);

// One generation's run directory; owns it. Ending the run removes it at most once, wiping its files.
class PhotoMakerRun {
 public:
  PhotoMakerRun() = default;
  // A drop on a worker of `runtime` starts the clean-up there and returns; a drop anywhere else (or without
  // a run time) wipes and removes on the spot.
  PhotoMakerRun(std::filesystem::path dir, runtime::IoRuntime* runtime) : dir_(std::move(dir)), runtime_(runtime) {}
  PhotoMakerRun(PhotoMakerRun&& other) noexcept;
  PhotoMakerRun& operator=(PhotoMakerRun&& other) noexcept;
  PhotoMakerRun(const PhotoMakerRun&) = delete;
  PhotoMakerRun& operator=(const PhotoMakerRun&) = delete;
  ~PhotoMakerRun();

  const std::filesystem::path& dir() const { return dir_; }
  // Awaits the clean-up; the run is empty afterwards.
  boost::asio::awaitable<void> cleanup();

 private:
  void drop();
  std::filesystem::path dir_;
  runtime::IoRuntime* runtime_ = nullptr;
};

}  // namespace quorva::image::photomaker
