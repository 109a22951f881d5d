#pragma once
// Routines every download shares: the one HTTP client, the default pre-flight, the free space of a path and
// the two classifiers that turn failures into the engine's errors.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "downloads/endpoints.hpp"
#include "downloads/types.hpp"
#include "runtime/http/error.hpp"
#include "runtime/http/head.hpp"
#include "runtime/http/options.hpp"

namespace quorva::downloads::helpers {

inline constexpr std::uint64_t kMaxPathBytes = 4096;

// A handle to the shared client: the process-wide pool plus the rules of one caller's Endpoints. Copies share
// the pool.
struct DownloadClient {
  runtime::http::Options options;
};

// The pool is built once per process (concurrent first callers all get the same one); a failed build is
// retried by the next call. Time-outs, the stall limit, loopback http and the CA file come from `endpoints`.
std::expected<DownloadClient, types::DownloadError> shared_download_client(const Endpoints& endpoints = {});

// The mounted file systems, read afresh on each call: the text of /proc/self/mountinfo, and the available
// bytes of one mount point.
struct MountSource {
  std::function<std::optional<std::string>()> read_table;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& mount_point)> available;
};
MountSource system_mounts();

// Available bytes of the file system holding `path` (the longest mount point that is a whole-component
// prefix of it; the later of equal ones); none when no mount matches or the table cannot be read.
std::optional<std::uint64_t> free_space_for(const std::filesystem::path& path,
                                            const MountSource& source = system_mounts());

// Path length, parent directory (created with its ancestors, on the blocking pool), and free space when a
// byte count is given.
boost::asio::awaitable<std::expected<void, types::DownloadError>> default_pre_flight(
    std::filesystem::path target, std::optional<std::uint64_t> required_bytes = std::nullopt,
    MountSource source = system_mounts());

// The class and user hint of a failed final write. `error` is the errno; `path` the file's bytes.
std::pair<types::WriteFailureClass, std::string> classify_write_error(int error, std::string_view path,
                                                                      bool part_missing);

// A failure before any answer arrived, as Network "connect: …", "timeout: …" or the bare text, with its class:
// Stalled for a time-out once connected, ConnectionLost for a connect failure, a cut or a reset, Other for
// what waiting will not mend (the transfer rules, a certificate).
types::DownloadError classify_transport_error(const runtime::http::Error& error);
// A failure while the body streamed: Network with the bare text, classed the same way.
types::DownloadError classify_body_error(const runtime::http::Error& error);

// What an answer says about when to ask again: its Retry-After field and its RateLimit field (the hub's
// '"resolvers";r=0;t=<seconds>'), either may be absent.
struct RetryHints {
  std::optional<std::string_view> retry_after;
  std::optional<std::string_view> rate_limit;
};

// The error an HTTP status that ended a download is reported as (401/403 Unauthorized, 404/410 NotFound,
// others Network "status N") with its class: 429 RateLimited with the wait the answer asked for (Retry-After,
// else the RateLimit reset), 408 ConnectionLost, 5xx ServerFailed, other 4xx NotAvailable, the rest Other.
types::DownloadError classify_status(long status, const RetryHints& hints = {},
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A 403 from another origin (scheme, host, port) than the address asked, reached through its redirects: the
// signed storage link that address handed out was refused, as storage refuses one past its expiry. Asking
// the address again hands out a fresh link. Unauthorized with the cause LinkExpired; none for any other head.
std::optional<types::DownloadError> refused_storage_link(const runtime::http::Head& head, std::string_view asked);

// The class of an errno from writing the part file: DiskFull for ENOSPC and EDQUOT, else Other.
types::FailureClass classify_write_errno(int error);

// Seconds a Retry-After value asks to wait from `now`: delta-seconds or an HTTP date (IMF-fixdate, the
// obsolete RFC 850 and asctime forms), a date in the past as 0, at most kMaxRetryAfterSecs; none when the
// value is neither.
inline constexpr std::uint32_t kMaxRetryAfterSecs = 3600;
std::optional<std::uint32_t> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);
// The "t" parameter (seconds until the window resets) of a RateLimit field, at most kMaxRetryAfterSecs.
std::optional<std::uint32_t> parse_rate_limit_reset(std::string_view value);

// `text` with the query and fragment of every URL in it cut off ("https://h/p?sig=…" → "https://h/p"), so a
// signed link's key never reaches a log or the window.
std::string without_url_queries(std::string_view text);

}  // namespace quorva::downloads::helpers
