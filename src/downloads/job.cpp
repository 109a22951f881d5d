#include "downloads/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/download.hpp"

namespace quorva::downloads::job {

namespace asio = boost::asio;
namespace log = diagnostics::log;
namespace fs = std::filesystem;
using types::DownloadError;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::job";
constexpr std::size_t kWriteBuffer = 1 << 20;

std::string errno_text(int error) { return std::strerror(error); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kRestartTotal - b ? kRestartTotal : a + b;
}

// The part file behind a 1 MiB buffer. `written` is where the file's bytes end.
class PartWriter {
 public:
  PartWriter() : buffer_(new std::uint8_t[kWriteBuffer]) {}
  ~PartWriter() { close_quietly(); }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t written() const { return written_; }

  // 0 or an errno.
  int open_existing(const fs::path& path, std::uint64_t at) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    // An earlier attempt may have pre-sized it to the full length.
    if (static_cast<std::uint64_t>(st.st_size) > at && ::ftruncate(fd_, static_cast<off_t>(at)) != 0) return errno;
    written_ = at;
    return 0;
  }
  int create(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return errno;
    written_ = 0;
    return 0;
  }

  // 0 or an errno.
  int write(std::span<const std::uint8_t> chunk) {
    if (chunk.size() >= kWriteBuffer - used_) {
      if (int e = flush(); e != 0) return e;
      if (chunk.size() >= kWriteBuffer) return write_through(chunk);
    }
    std::memcpy(buffer_.get() + used_, chunk.data(), chunk.size());
    used_ += chunk.size();
    return 0;
  }

  // Writes out the buffer and fdatasyncs: every byte below written() is then on disk. 0 or an errno.
  int sync() {
    if (int e = flush(); e != 0) return e;
    return ::fdatasync(fd_) == 0 ? 0 : errno;
  }

  int flush() {
    const int e = write_through(std::span<const std::uint8_t>(buffer_.get(), used_));
    used_ = 0;
    return e;
  }

  // Flushes, cuts the file where its bytes end (a pre-sized tail goes), syncs and closes. 0 or an errno.
  int finish(bool cut) {
    int e = flush();
    if (e == 0 && cut && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) e = errno;
    if (e == 0 && ::fdatasync(fd_) != 0) e = errno;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && e == 0) e = errno;
    return e;
  }

  void close_quietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int write_through(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      written_ += static_cast<std::uint64_t>(n);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
  }

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

DownloadError for_status(long status) {
  if (status == 401 || status == 403) return DownloadError::Unauthorized();
  if (status == 404 || status == 410) return DownloadError::NotFound();
  return DownloadError::Network("status " + std::to_string(status));
}

// Runs `fn` on a thread made for it, resuming the caller afterwards. Not cancellable: `fn` may use the
// caller's locals.
template <class F>
asio::awaitable<void> on_own_thread(F fn) {
  asio::thread_pool thread(1);
  co_await runtime::detail::run_on(thread.get_executor(), std::move_only_function<void()>(std::move(fn)));
  thread.join();
}

}  // namespace

asio::awaitable<std::expected<void, DownloadError>> DownloadJob::pre_flight() const {
  co_return co_await helpers::default_pre_flight(target_path(), std::nullopt);
}

std::optional<std::string> DownloadJob::expected_sha256() const { return std::nullopt; }

JobConfig DownloadJob::config() const { return JobConfig{}; }

asio::awaitable<std::expected<Fetched, DownloadError>> DownloadJob::fetch_bytes(fs::path part_path,
                                                                                std::uint64_t resume_offset,
                                                                                ProgressSink& sink,
                                                                                std::stop_token stop,
                                                                                const Checkpoint* checkpoint) const {
  std::optional<std::expected<Fetched, DownloadError>> result;
  co_await on_own_thread([&]() noexcept {
    try {
      result.emplace(resumable_fetch(*this, part_path, resume_offset, sink, stop, checkpoint));
    } catch (const std::exception& e) {
      result.emplace(std::unexpected(DownloadError::Io(e.what())));
    }
  });
  co_return std::move(*result);
}

asio::awaitable<std::expected<void, DownloadError>> DownloadJob::verify(fs::path) const {
  co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> DownloadJob::finalize(fs::path) const {
  co_return std::expected<void, DownloadError>{};
}

std::expected<Fetched, DownloadError> resumable_fetch(const DownloadJob& job, const fs::path& part_path,
                                                      std::uint64_t resume_offset, ProgressSink& sink,
                                                      std::stop_token stop, const Checkpoint* checkpoint) {
  auto client = job.build_client();
  if (!client) return std::unexpected(client.error());
  const std::uint64_t n = resume_offset;

  // Asking for "bytes=N-" only makes sense when the file really reaches N; a shorter one starts over.
  std::optional<std::uint64_t> on_disk;
  if (struct stat st {}; ::stat(part_path.c_str(), &st) == 0) on_disk = static_cast<std::uint64_t>(st.st_size);
  const bool short_file = n > 0 && on_disk && *on_disk < n;
  const bool ask_range = n > 0 && !short_file;

  PartWriter writer;
  std::optional<DownloadError> failure;
  bool head_seen = false;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> known_total;
  std::uint64_t count = 0;

  runtime::http::DownloadHooks hooks;
  hooks.on_head = [&](const runtime::http::Head& head) {
    head_seen = true;
    if (!head.success()) {
      failure = for_status(head.status);
      return false;
    }
    const bool resuming = ask_range && head.status == 206;
    const auto length = head.content_length();
    if (resuming) {
      // Only a range that starts where the file ends may be appended to it.
      const auto range = head.content_range();
      if (!range || range->unsatisfied || range->first != n || range->last < range->first ||
          (range->complete_length && range->last >= *range->complete_length)) {
        failure = DownloadError::Network("unexpected Content-Range");
        return false;
      }
      total = range->complete_length.value_or(0);
      known_total = range->complete_length;
      if (const int e = writer.open_existing(part_path, n); e != 0) {
        log::warn(kTarget, "open part-file failed", {{"id", job.id()}, {"error", errno_text(e)}});
        writer.close_quietly();
        failure = DownloadError::DestinationUnavailable();
        return false;
      }
      count = n;
      return true;
    }
    if (n > 0) sink(std::span<const std::uint8_t>(), kRestartTotal);
    if (const int e = writer.create(part_path); e != 0) {
      log::warn(kTarget, "open part-file failed", {{"id", job.id()}, {"error", errno_text(e)}});
      writer.close_quietly();
      failure = DownloadError::DestinationUnavailable();
      return false;
    }
    total = length.value_or(0);
    known_total = length;
    if (total > 0 && ::ftruncate(writer.fd(), static_cast<off_t>(total)) != 0)
      log::debug(kTarget, "pre-allocate set_len skipped", {{"error", errno_text(errno)}});
    count = 0;
    return true;
  };
  bool stopped_between_chunks = false;
  hooks.on_chunk = [&](std::span<const char> chunk) {
    // Also asked here: a body already waiting in the socket would otherwise be read to its end first.
    if (stop.stop_requested()) {
      stopped_between_chunks = true;
      return false;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    if (const int e = writer.write(bytes); e != 0) {
      failure = DownloadError::Io(errno_text(e));
      return false;
    }
    sink(bytes, total);
    count = saturating_add(count, bytes.size());
    if (checkpoint && checkpoint->due && checkpoint->due(count, total)) {
      if (const int e = writer.sync(); e != 0) {
        failure = DownloadError::Io(errno_text(e));
        return false;
      }
      if (checkpoint->synced) checkpoint->synced(writer.written());
    }
    return true;
  };

  runtime::http::DownloadRequest request;
  request.url = std::string(job.url());
  if (ask_range) request.resume_from = n;
  auto done = runtime::http::download(request, client->options, hooks, stop);

  if (!done && (stopped_between_chunks || done.error().kind == runtime::http::Error::Kind::cancelled)) {
    // Stopped: what arrived is written out and synced, so the count is what a resume may start from.
    if (!writer.is_open()) return Fetched{short_file ? *on_disk : n, true};
    const int e = writer.finish(true);
    if (e != 0) return std::unexpected(DownloadError::Io(errno_text(e)));
    return Fetched{writer.written(), true};
  }
  // Giving up after bytes arrived: what reached the file is kept for a resume when it can be synced.
  const auto keep_written = [&] {
    if (checkpoint && checkpoint->synced && writer.is_open() && writer.sync() == 0) checkpoint->synced(writer.written());
  };
  if (failure) {
    keep_written();
    return std::unexpected(*failure);
  }
  if (!done) {
    keep_written();
    const auto& e = done.error();
    if (e.kind == runtime::http::Error::Kind::status) return std::unexpected(for_status(e.status));
    if (!head_seen) return std::unexpected(helpers::classify_transport_error(e));
    return std::unexpected(DownloadError::Network(e.detail));
  }
  if (!writer.is_open()) return std::unexpected(DownloadError::Network("no answer"));
  // A body that ended early but cleanly would otherwise be installed with a pre-sized zero tail.
  if (known_total && count != *known_total) {
    keep_written();
    writer.close_quietly();
    return std::unexpected(DownloadError::Network("incomplete body"));
  }
  if (const int e = writer.finish(!known_total); e != 0) return std::unexpected(DownloadError::Io(errno_text(e)));
  return Fetched{count, false};
}

}  // namespace quorva::downloads::job
