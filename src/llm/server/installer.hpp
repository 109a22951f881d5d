#pragma once
// Finding the llama-server program and installing one pinned llama.cpp release when none is found: pick the
// archive that suits the host's GPU, download it with progress for the window, prove it against the pinned
// SHA-256 digest, unpack it and make the program runnable.
//
// The download lands in a private directory (mode 0700) beside the install root and is unpacked from the
// same open file that was digested; the directory goes away on every path. The archive unpacks into that
// directory too and replaces the install root only once the program is found in it, so a failed install
// never leaves a half-filled root that would count as installed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm/endpoints.hpp"
#include "llm/events.hpp"
#include "llm/hardware/system_caps.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::llm::server::installer {

inline constexpr std::string_view kPinnedTag = "b9019";
inline constexpr std::string_view kProgramName = "llama-server";
inline constexpr std::string_view kInstallDirName = "llama";

inline constexpr std::string_view kRocmAssetName = "llama-b9019-bin-ubuntu-rocm-7.2-x64.tar.gz";
inline constexpr std::string_view kVulkanAssetName = "llama-b9019-bin-ubuntu-vulkan-x64.tar.gz";
// The SHA-256 of each pinned archive, 64 hexadecimal digits. Anything else is a placeholder: the install
// then takes the digest the release listing of the pinned tag publishes for the asset, and refuses before
// downloading anything when the listing gives none. A missing pin never skips the check.
inline constexpr std::string_view kRocmAssetSha256 = "";
inline constexpr std::string_view kVulkanAssetSha256 = "";


// The build flavour of the release.
enum class InstallBackend : std::uint8_t { Rocm, Vulkan };
std::string_view to_string(InstallBackend backend);  // "Rocm", "Vulkan"

enum class Stage : std::uint8_t { downloading, verifying, extracting, starting };
std::string_view to_string(Stage stage);

struct ProgressPayload {
  std::uint8_t percent = 0;  // 0 to 100
  Stage stage = Stage::downloading;

  friend bool operator==(const ProgressPayload&, const ProgressPayload&) = default;
  // {"percent":n,"stage":"..."}
  std::string to_json() const;
};

enum class InstallFailure : std::uint8_t { network, io, checksum_mismatch, extract_failed };
// "network", "io", "checksum_mismatch", "extract_failed"
std::string_view code(InstallFailure failure);
std::string_view message(InstallFailure failure);

struct ReleaseAsset {
  std::string name;    // file name on the release; its ending picks the extractor (.tar.gz, .tgz, .zip)
  std::string sha256;  // expected digest, hexadecimal, either letter case; anything but 64 digits refuses
};

ReleaseAsset pinned_asset(InstallBackend backend);

// The waiting of the installs of one engine record.
struct InstallBackoff {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> until;  // no install before this
  std::chrono::milliseconds next{0};                            // the wait after the next failure; 0: initial
  std::optional<InstallFailure> last;                           // the failure being waited out
};

// Where the installer reaches out and writes. Production uses the defaults; tests pass their own.
struct Endpoints {
  // The release download is <download_base>/<repository>/releases/download/<tag>/<asset name>.
  std::string download_base = "https://github.com";
  std::string repository = "ggml-org/llama.cpp";
  std::string tag = std::string(kPinnedTag);
  // The release API, asked for <api_base>/repos/<repository>/releases/tags/<tag> while a pin is a placeholder.
  std::string api_base = "https://api.github.com";
  std::chrono::milliseconds listing_timeout{60'000};
  ReleaseAsset rocm = pinned_asset(InstallBackend::Rocm);
  ReleaseAsset vulkan = pinned_asset(InstallBackend::Vulkan);

  // None: the application data directory joined with "llama". The private download directory is made in
  // its parent.
  std::optional<std::filesystem::path> install_root;
  // The directory of the running program, searched for a bundled "llama-cpu" build. None: read from
  // /proc/self/exe.
  std::optional<std::filesystem::path> program_dir;

  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{1'800'000};
  // Tests only: also accept plain http, and then only to loopback addresses.
  bool allow_loopback_http = false;
  // Trust these certificates instead of the system store (tests with their own TLS server).
  std::optional<std::filesystem::path> ca_file;

  // For the host probe that picks the flavour.
  llm::Endpoints hardware;

  // After a failed install the next one waits this long, doubling up to the most; a rate-limited listing
  // waits until the limit lifts. Shared by the copies of one record, so the program's engine keeps one
  // back-off for its life.
  std::chrono::milliseconds backoff_initial{60'000};
  std::chrono::milliseconds backoff_max{3'600'000};
  std::shared_ptr<InstallBackoff> backoff = std::make_shared<InstallBackoff>();
};


// Reported at each progress step, on the thread doing the work (the engine status follows it).
using ProgressFn = std::function<void(const ProgressPayload&)>;

std::filesystem::path install_root(const Endpoints& endpoints = {});

// The program in one unpacked tree: <root>/llama-server, <root>/build/bin/llama-server,
// <root>/bin/llama-server, or the same three under the tree's single top folder. Regular files only
// (links to them count).
std::optional<std::filesystem::path> find_program(const std::filesystem::path& root);

// The install root's program (see find_program); else a bundled build beside the running program
// (<dir>/llama-cpu, <dir>/binaries/llama-cpu, <dir>/../Resources/llama-cpu); else <install root>/llama-server,
// whether it exists or not. Touches the file system.
std::filesystem::path binary_path(const Endpoints& endpoints = {});

// Whether binary_path names a regular file. Checked on the blocking pool.
boost::asio::awaitable<bool> is_installed(Endpoints endpoints = {});

// ROCm for an AMD discrete GPU driven by ROCm, Vulkan for everything else.
InstallBackend choose_backend(const hardware::SystemCaps& caps);
const ReleaseAsset& asset_for(InstallBackend backend, const Endpoints& endpoints);
std::string download_url(const Endpoints& endpoints, const ReleaseAsset& asset);

// Probes the host, installs the matching release and reports "engine_install:done" or
// "engine_install:failed" to `app` (may be null). A stop request ends the download as a network failure.
// Inside the back-off of an earlier failure it answers that failure at once, reaching nothing and sending
// nothing.
boost::asio::awaitable<std::expected<void, InstallFailure>> install(std::shared_ptr<runtime::AppHandle> app,
                                                                     Endpoints endpoints = {},
                                                                     ProgressFn on_progress = {},
                                                                     std::stop_token stop = {});

// Why an install failed, with what the back-off needs: when a rate-limited listing may be asked again.
struct InstallError {
  InstallFailure failure = InstallFailure::network;
  std::optional<std::chrono::system_clock::time_point> retry_at;
};

// The same for a chosen flavour, on the calling thread (which may block), without the back-off. Sends the
// progress events but neither "done" nor "failed".
std::expected<void, InstallError> install_blocking(runtime::AppHandle* app, InstallBackend backend,
                                                   const Endpoints& endpoints, const ProgressFn& on_progress,
                                                   std::stop_token stop = {});

// The expected SHA-256 (hexadecimal) of `asset`: its pin, else the "digest" of the asset of that name in
// the pinned tag's release listing. Blocking.
std::expected<std::string, InstallError> expected_digest(const ReleaseAsset& asset, const Endpoints& endpoints,
                                                         std::stop_token stop = {});

// The window events; a failure to emit is ignored. `app` may be null.
void emit_progress(runtime::AppHandle* app, std::uint8_t percent, Stage stage);
void emit_failed(runtime::AppHandle* app, InstallFailure reason);

// Unpack an archive file into an existing directory, confined to it (blocking).
std::expected<void, InstallFailure> extract_tar_gz(const std::filesystem::path& archive,
                                                   const std::filesystem::path& dest);
std::expected<void, InstallFailure> extract_zip(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest);

}  // namespace quorva::llm::server::installer
