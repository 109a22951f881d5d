/*
 * Gives the download tests a job driven by plain fields and a recorder for what a fetch delivers.
 * A test fills the fields of a TestJob and hands it to a fetch or to the orchestrator; the
 * overridden methods read those fields when they are called. Coroutine results come back to the
 * test through run, which blocks until the task ends. SinkRecord keeps totals, bytes and restart
 * signals apart, so a test can compare them with a body made by pattern and with the part file
 * read back from disk.
 */
#pragma once
// A configurable download job and small helpers shared by the download tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/job.hpp"
#include "downloads/types.hpp"

namespace quorva::downloads::testing {

namespace fs = std::filesystem;
using types::DownloadError;

// Awaits `task` on a private io_context on this thread.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  // Returns once the context has no work left, so the future is ready by then; an exception thrown
  // inside the task is rethrown to the test by get.
  ctx.run();
  return done.get();
}

// Bytes that differ at every offset modulo a large prime, so a shifted copy never equals the original.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  // A xorshift generator, whose state stays zero once it is zero: a seed equal to this constant
  // would give all-zero bytes. The size does not enter the state, so with one seed pattern(1000)
  // is the first 1000 bytes of pattern(1200).
  std::uint32_t x = 2463534242u ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// A file that can't be opened reads as an empty string, so a test that must tell missing from
// empty checks fs::exists as well.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string sha256_hex(std::string_view bytes) { return crypto::hex::encode(*crypto::Sha256::of(bytes)); }

inline Endpoints loopback_endpoints() {
  Endpoints e;
  e.allow_loopback_http = true;
  e.connect_timeout = std::chrono::seconds(5);
  return e;
}

struct TestJob : job::DownloadJob {
  std::string id_text = "test-job";
  std::string source;
  fs::path target;
  std::string extension = "download";
  Endpoints endpoints = loopback_endpoints();
  std::optional<std::string> digest;
  std::optional<std::string> crc32;
  std::optional<job::ExpectedSize> size;
  job::JobConfig settings;
  bool skip_pre_flight = false;
  std::optional<DownloadError> pre_flight_error;
  std::optional<DownloadError> verify_error;
  std::optional<DownloadError> finalize_error;
  std::function<void(const fs::path& part)> on_verify;
  // Called at the start of those steps (on the run's thread), e.g. to look at the disk as a kill would leave it.
  std::function<void()> on_pre_flight;
  std::function<void(const fs::path& target)> on_finalize;

  std::string_view id() const override { return id_text; }
  std::string_view url() const override { return source; }
  const fs::path& target_path() const override { return target; }
  std::string_view part_extension() const override { return extension; }
  std::expected<helpers::DownloadClient, DownloadError> build_client() const override {
    return helpers::shared_download_client(endpoints);
  }
  boost::asio::awaitable<std::expected<void, DownloadError>> pre_flight() const override {
    // The hook runs before an injected error, and the error wins over skip_pre_flight; with
    // neither set, the base class's own step runs.
    if (on_pre_flight) on_pre_flight();
    if (pre_flight_error) co_return std::unexpected(*pre_flight_error);
    if (skip_pre_flight) co_return std::expected<void, DownloadError>{};
    co_return co_await DownloadJob::pre_flight();
  }
  std::optional<std::string> expected_sha256() const override { return digest; }
  std::optional<std::string> expected_crc32() const override { return crc32; }
  std::optional<job::ExpectedSize> expected_size() const override { return size; }
  job::JobConfig config() const override { return settings; }
  boost::asio::awaitable<std::expected<void, DownloadError>> verify(fs::path part) const override {
    if (on_verify) on_verify(part);
    if (verify_error) co_return std::unexpected(*verify_error);
    co_return std::expected<void, DownloadError>{};
  }
  boost::asio::awaitable<std::expected<void, DownloadError>> finalize(fs::path target) const override {
    if (on_finalize) on_finalize(target);
    if (finalize_error) co_return std::unexpected(*finalize_error);
    co_return std::expected<void, DownloadError>{};
  }
};

// What a fetch handed its sink.
struct SinkRecord {
  std::vector<std::uint64_t> totals;  // one per call; kRestartTotal for the restart signal
  std::string bytes;
  int restarts = 0;
  bool restart_before_bytes = true;

  // The sink holds a pointer to this record, which must stay in place and outlive the fetch.
  job::ProgressSink sink() {
    return [this](std::span<const std::uint8_t> chunk, std::uint64_t total) {
      totals.push_back(total);
      if (job::is_restart_signal(chunk, total)) {
        ++restarts;
        // A restart does not clear bytes, so one that arrives after data turns this flag false for
        // good.
        if (!bytes.empty()) restart_before_bytes = false;
        return;
      }
      bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    };
  }
};

}  // namespace quorva::downloads::testing
