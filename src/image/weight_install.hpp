#pragma once
// What the two face-anchor weight installers (PhotoMaker, IP-Adapter) share: where the weights come from,
// the hub's live digest of a file, one download verified against a digest while it streams, the one-install-
// per-file lock, the background state with its cooldown, and the engine's failures as image errors.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/repeated_warning.hpp"
#include "downloads/endpoints.hpp"
#include "downloads/types.hpp"
#include "image/endpoints.hpp"
#include "image/image_backend_error.hpp"
#include "llm/endpoints.hpp"
#include "runtime/async_mutex.hpp"

namespace quorva::image::weight_install {

inline constexpr std::string_view kUserAgent = "QuorvaDesktop/0.1.0-alpha.1";
inline constexpr std::chrono::seconds kCooldown{300};

// Where the weights are fetched from. Production: the defaults.
struct Sources {
  llm::Endpoints hub;  // hub_web_base; allow_loopback_http for tests
  downloads::Endpoints downloads;
  std::chrono::milliseconds probe_connect_timeout{5'000};
  std::chrono::milliseconds probe_total_timeout{8'000};
};

// The installs' sources of the image side's places; none when they name no hub.
std::optional<Sources> sources_of(const Endpoints& endpoints);

// A pinned digest that still holds its placeholder (all zeros) fails closed: it never matches a download.
bool is_placeholder_digest(std::string_view digest);

// The value of an "x-linked-etag" field as a digest: quotes off both ends, then white space, lower-cased;
// none unless 64 hex digits remain.
std::optional<std::string> digest_from_linked_etag(std::string_view value);

// HEAD `url` without following a redirect (the hub names the digest on its 302 to the CDN), the
// environment's proxy kept; none on any failure. Nothing is logged.
boost::asio::awaitable<std::optional<std::string>> fetch_live_sha256(std::string url, Sources sources);

// The engine's failure as the installers report it.
ImageBackendError map_download_error(const downloads::types::DownloadError& error);

// One holder per target file among the installs that share a table: installs of the same file run one
// after the other.
class TargetLock {
 public:
  TargetLock() = default;
  TargetLock(std::shared_ptr<runtime::AsyncMutex<>> mutex, runtime::AsyncMutex<>::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<runtime::AsyncMutex<>> mutex_;
  runtime::AsyncMutex<>::Guard guard_;
};
// The per-file locks (the image context holds one table).
class TargetLocks {
 public:
  // The lock of `target` (by its canonical path), made when no install holds it.
  std::shared_ptr<runtime::AsyncMutex<>> of(const std::filesystem::path& target);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<runtime::AsyncMutex<>>> locks_;
};
boost::asio::awaitable<TargetLock> lock_target(TargetLocks& locks, std::filesystem::path target);

// (stage, downloaded, total) of the engine's start and progress reports.
using Progress = std::function<void(std::string_view stage, std::uint64_t downloaded, std::uint64_t total)>;

// Downloads `url` to `target` through the engine with the given digest checked while the bytes stream
// (part file: the target with the extension "download").
boost::asio::awaitable<std::expected<void, ImageBackendError>> download_verified(std::string job_id, std::string url,
                                                                                 std::filesystem::path target,
                                                                                 std::string expected_sha256,
                                                                                 Sources sources, Progress progress);

// The digest to expect: the live one, else the pin; none when the pin is a placeholder (refused before
// any download).
boost::asio::awaitable<std::optional<std::string>> expected_digest(std::string url, std::string_view pinned,
                                                                  Sources sources);

// The background install's state: idle, in flight, or failed at an instant (of `clock`).
class AutoInstallState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AutoInstallState(Clock clock = {}) : clock_(std::move(clock)) {}

  // idle, or failed at least kCooldown ago: now in flight, true. Otherwise unchanged, false.
  bool try_begin();
  // Back to idle without an attempt (no run time to start on).
  void abandon();
  // The end of an attempt: idle on success, failed now otherwise.
  void finish(bool success);
  // A failed attempt's warning, under `target`: said the first time, then at most every ten minutes (of
  // `clock`) with how often it came back. A success after failures says they cleared (`cleared_message`).
  void say_failed(std::string_view target, std::string_view message, std::string_view reason);
  void say_succeeded(std::string_view target, std::string_view cleared_message);
  bool in_flight() const;
  void set_clock(Clock clock);
  void reset();

 private:
  std::chrono::steady_clock::time_point now() const;
  mutable std::mutex mutex_;
  Clock clock_;
  bool in_flight_ = false;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  diagnostics::RepeatedWarning failures_;
};

}  // namespace quorva::image::weight_install
