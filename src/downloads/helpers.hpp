#pragma once
// Routines every download shares: the one HTTP client, the default pre-flight, the free space of a path and
// the two classifiers that turn failures into the engine's errors.

#include <boost/asio/awaitable.hpp>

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

// A failure before any answer arrived, as Network "connect: …", "timeout: …" or the bare text.
types::DownloadError classify_transport_error(const runtime::http::Error& error);

}  // namespace quorva::downloads::helpers
