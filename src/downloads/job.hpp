#pragma once
// The contract of one download: what to fetch, where it goes, and the steps the job runner
// (downloads/orchestrator.hpp) drives it through. A concrete job gives its identity, URL, paths and client;
// everything else has a default. A job is immutable and shared between threads: every operation only reads.
//
// Stopping: the runner passes its stop token to fetch_bytes. A stop while the body streams writes out what
// arrived, cuts the part file to it, syncs it and ends the fetch as stopped with that byte count; the part
// file is kept for a later resume.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "downloads/helpers.hpp"
#include "downloads/types.hpp"

namespace quorva::downloads::job {

// An empty chunk with this total: the server ignored the resume request and the file starts again from byte
// 0; everything counted or hashed so far is void. Sent at most once per fetch, before the first chunk.
inline constexpr std::uint64_t kRestartTotal = std::numeric_limits<std::uint64_t>::max();

// Each received chunk (already handed to the part file's writer) and the complete file's size (0: unknown).
// Called on the transfer thread, never concurrently with itself.
using ProgressSink = std::function<void(std::span<const std::uint8_t> chunk, std::uint64_t total)>;

inline bool is_restart_signal(std::span<const std::uint8_t> chunk, std::uint64_t total) {
  return chunk.empty() && total == kRestartTotal;
}

struct JobConfig {
  std::string_view download_label = "downloading";
  std::string_view verify_label = "verifying";
  // One progress event with the resume offset before the fetch starts.
  bool emit_initial_progress = false;
  // Hash the file as it arrives and compare it with expected_sha256 (which must then give a digest).
  bool hash_while_streaming = false;
};

// Durable progress, for a caller that resumes later from what is on disk. After each chunk the fetch asks
// `due` with its count and the complete file's size (0: unknown); when it answers true the fetch writes out its buffer, fdatasyncs the part file and
// reports the count to `synced`. It does the same before giving up on an error once bytes have arrived, so
// a failure keeps what reached the disk. Both are called on the transfer thread.
struct Checkpoint {
  std::function<bool(std::uint64_t count, std::uint64_t total)> due;
  std::function<void(std::uint64_t synced)> synced;
};

// How a fetch ended without failing: the part file holds `bytes` bytes, synced; `stopped` when the stop token
// ended it before the body did.
struct Fetched {
  std::uint64_t bytes = 0;
  bool stopped = false;
};

class DownloadJob {
 public:
  virtual ~DownloadJob() = default;

  virtual std::string_view id() const = 0;
  virtual std::string_view url() const = 0;
  virtual const std::filesystem::path& target_path() const = 0;
  // Replaces the target's extension to name the part file: "gguf.part", "download".
  virtual std::string_view part_extension() const = 0;
  virtual std::expected<helpers::DownloadClient, types::DownloadError> build_client() const = 0;

  // Default: the path-length check and the parent directory, no free-space check.
  virtual boost::asio::awaitable<std::expected<void, types::DownloadError>> pre_flight() const;
  // Default: none. Lower- or upper-case hex.
  virtual std::optional<std::string> expected_sha256() const;
  virtual JobConfig config() const;
  // Default: the resumable fetch, on a thread of its own.
  virtual boost::asio::awaitable<std::expected<Fetched, types::DownloadError>> fetch_bytes(
      std::filesystem::path part_path, std::uint64_t resume_offset, ProgressSink& sink, std::stop_token stop,
      const Checkpoint* checkpoint) const;
  // Default: nothing to check.
  virtual boost::asio::awaitable<std::expected<void, types::DownloadError>> verify(
      std::filesystem::path part_path) const;
  // Default: nothing to do.
  virtual boost::asio::awaitable<std::expected<void, types::DownloadError>> finalize(
      std::filesystem::path target_path) const;
};

// The default fetch, blocking the calling thread: one GET of `job.url()` into `part_path`, from
// `resume_offset` when the server honours the range and the part file really reaches it.
std::expected<Fetched, types::DownloadError> resumable_fetch(const DownloadJob& job,
                                                             const std::filesystem::path& part_path,
                                                             std::uint64_t resume_offset, ProgressSink& sink,
                                                             std::stop_token stop,
                                                             const Checkpoint* checkpoint = nullptr);

}  // namespace quorva::downloads::job
