#pragma once
// The IP-Adapter face pack for SD 1.5 (the Plus Face adapter and the CLIP vision H/14 encoder): where it
// lives and its silent background install, each file verified against a digest. It reports only to the log.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "image/context.hpp"
#include "image/image_backend_error.hpp"
#include "image/weight_install.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::image::ip_adapter {

inline constexpr std::string_view kRepo = "h94/IP-Adapter";
inline constexpr std::string_view kAdapterFile = "ip-adapter-plus-face_sd15.safetensors";
inline constexpr std::string_view kAdapterRepoPath = "models/ip-adapter-plus-face_sd15.safetensors";
inline constexpr std::string_view kAdapterJobId = "ip-adapter-plus-face";
inline constexpr std::string_view kEncoderFile = "clip_vision_h14.safetensors";
inline constexpr std::string_view kEncoderRepoPath = "models/image_encoder/model.safetensors";
inline constexpr std::string_view kEncoderJobId = "clip-vision-h14";
// The published SHA-256 digests of the two files, used when the hub names no live digest. While they are
// the all-zero placeholders such an install is refused (see the README).
inline constexpr std::string_view kAdapterPinnedSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kEncoderPinnedSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kLogTarget = "image.ip_adapter.autoinstall";

// <app data>/image/ip_adapter, created when missing (a failure is ignored).
std::filesystem::path ip_adapter_dir();
std::filesystem::path ip_adapter_plus_face_path();
std::filesystem::path clip_vision_path();
// Both files are regular files.
bool is_installed();

// One file: in place already is success; otherwise downloaded and checked against the live digest or the
// pin. A second install of the same file waits for the first and then finds it in place.
boost::asio::awaitable<std::expected<void, ImageBackendError>> install_one(
    ImageHandle image, std::string url, std::filesystem::path target, std::string_view pinned_sha256,
    std::string job_id, weight_install::Sources sources = {});

// Starts the silent background install on `runtime` when a file is missing and no install is running or
// failed less than 300 s ago (the image context's state). Without a run time the state goes back to idle
// and nothing starts.
void maybe_kick_background_install(runtime::IoRuntime* runtime, ImageHandle image,
                                   weight_install::Sources sources = {});

}  // namespace quorva::image::ip_adapter
