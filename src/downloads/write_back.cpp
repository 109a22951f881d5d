/*
 * Feeds a file's written ranges to one worker thread that pushes them to disk in posting order.
 * written() and checkpoint() queue tasks through post(), work() takes them off and run() carries
 * them out. mutex_ guards the queue, its byte count, the flags and the first error, while posted_
 * is touched without it, so written() must not be called from two threads at once. changed_ serves
 * the worker, a blocked post() and drain() alike.
 */
#include "downloads/write_back.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorva::downloads {

namespace {

// The file system cannot start write-back early; nothing is lost by not doing it.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ESPIPE; }

// Takes the half-open range from `first` to `end`; the system call wants a length, and a length of
// 0 would mean through the end of the file.
int sync_range(int fd, std::uint64_t first, std::uint64_t end, unsigned flags) {
  while (::sync_file_range(fd, static_cast<off64_t>(first), static_cast<off64_t>(end - first), flags) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int write_in_pieces(int fd, std::uint64_t& offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // 300 KiB goes out as 128, 128 and 44 KiB when no write comes up short; after a short one the
    // loop goes on from the byte reached.
    const std::size_t piece = std::min(bytes.size(), kWritePiece);
    const ssize_t n = ::pwrite(fd, bytes.data(), piece, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    offset += static_cast<std::uint64_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

WriteBack::WriteBack(int fd, std::uint64_t start, std::function<void(std::uint64_t)> on_synced)
    : WriteBack(fd, start, std::move(on_synced), Config{}) {}

WriteBack::WriteBack(int fd, std::uint64_t start, std::function<void(std::uint64_t)> on_synced, Config config)
    : fd_(fd), config_(config), on_synced_(std::move(on_synced)), posted_(start) {
  // Started in the body, once every member work() uses has been initialised.
  worker_ = std::thread([this] { work(); });
}

WriteBack::~WriteBack() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the worker cannot miss it between testing its condition and going to
    // sleep. Tasks already queued still run before the join, so on_synced_ may be called during
    // destruction.
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void WriteBack::post(Task task) {
  std::unique_lock lock(mutex_);
  // Far behind: the disk sets the pace (a sync's task does not wait, it adds no bytes).
  changed_.wait(lock, [&] { return error_ != 0 || task.sync || queued_bytes_ < config_.max_behind; });
  queued_bytes_ += task.end - task.first;
  queued_.push_back(task);
  lock.unlock();
  changed_.notify_all();
}

int WriteBack::written(std::uint64_t end) {
  // Only whole windows are posted: from 0 with 8 MiB windows, an `end` of 20 MiB posts 0-8 and
  // 8-16, and the last 4 MiB wait for a later call or a checkpoint's sync.
  while (end >= posted_ + config_.window) {
    post(Task{false, posted_, posted_ + config_.window});
    posted_ += config_.window;
  }
  std::lock_guard lock(mutex_);
  return error_;
}

int WriteBack::checkpoint(std::uint64_t end) {
  // The empty range adds no queued bytes; `end` only carries the count to report. A failure of
  // this very sync usually shows in a later call or in drain().
  post(Task{true, end, end});
  std::lock_guard lock(mutex_);
  return error_;
}

int WriteBack::drain() {
  std::unique_lock lock(mutex_);
  // busy_ is needed because a task leaves the queue before it runs. Nothing is synced here, so a
  // caller wanting the tail on disk posts a checkpoint first.
  changed_.wait(lock, [&] { return queued_.empty() && !busy_; });
  return error_;
}

void WriteBack::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) break;
    const Task task = queued_.front();
    queued_.pop_front();
    busy_ = true;
    // After a failure tasks are still taken off but not run, so queued_bytes_ falls, drain()
    // returns and no count is reported.
    const bool failed = error_ != 0;
    // Unlocked so that posting goes on during disk work. on_synced_ runs inside this task, so
    // calling drain() from it would wait for itself.
    lock.unlock();
    const int e = failed ? 0 : run(task);
    lock.lock();
    if (e != 0 && error_ == 0) error_ = e;
    queued_bytes_ -= task.end - task.first;
    busy_ = false;
    changed_.notify_all();
  }
}

int WriteBack::run(const Task& task) {
  if (task.sync) {
    if (::fdatasync(fd_) != 0) return errno;
    // Every range started so far is on disk now.
    if (config_.drop_written)
      for (const auto& r : in_flight_)
        (void)::posix_fadvise(fd_, static_cast<off_t>(r.first), static_cast<off_t>(r.end - r.first),
                              POSIX_FADV_DONTNEED);
    in_flight_.clear();
    settled_since_sync_ = 0;
    if (on_synced_) on_synced_(task.end);
    return 0;
  }
  if (!ranges_supported_) return 0;
  if (const int e = sync_range(fd_, task.first, task.end, SYNC_FILE_RANGE_WRITE); e != 0) {
    if (!unsupported(e)) return e;
    ranges_supported_ = false;
    in_flight_.clear();
    return 0;
  }
  in_flight_.push_back({task.first, task.end});
  // With two windows in flight, starting the third settles the first.
  while (in_flight_.size() > config_.windows_in_flight)
    if (const int e = settle_oldest(); e != 0) return e;
  return 0;
}

// Waits for the oldest range's write-back and drops its pages. A failed write-back is an error of the file.
int WriteBack::settle_oldest() {
  const Range r = in_flight_.front();
  in_flight_.pop_front();
  // Waits for write-back under way, writes pages dirtied since and waits again, because
  // POSIX_FADV_DONTNEED leaves dirty pages cached. This does not flush the disk's own cache, so
  // only an fdatasync leads to a report.
  const int e = sync_range(fd_, r.first, r.end,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  if (e != 0) return e;
  if (config_.drop_written)
    (void)::posix_fadvise(fd_, static_cast<off_t>(r.first), static_cast<off_t>(r.end - r.first), POSIX_FADV_DONTNEED);
  settled_since_sync_ += r.end - r.first;
  // With the default sizes every eighth settled window since the last sync brings an fdatasync.
  if (config_.flush_every == 0 || settled_since_sync_ < config_.flush_every) return 0;
  settled_since_sync_ = 0;
  return ::fdatasync(fd_) == 0 ? 0 : errno;
}

}  // namespace quorva::downloads
