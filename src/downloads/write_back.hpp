#pragma once
// The disk side of a part file being written, on a thread of its own so the transfer never waits for the disk
// unless the disk falls far behind.
//
// The kernel is asked to start writing each window of written bytes at once (sync_file_range), instead of
// leaving a whole file's dirty pages for the final sync; a window a few behind the newest is waited for and
// then dropped from the page cache. The download is not read back (its digest is taken from the write
// buffers), and reusing the pages just dropped is much cheaper than filling fresh ones.
//
// A checkpoint syncs the file (fdatasync) here too, after every window posted before it, and reports the
// count it was asked for only once that sync returned, so the count never names bytes that are not on disk.
// Reports come from this thread, in order, never concurrently.
//
// A failed write-back or sync is kept: every later call answers its errno and nothing more is reported.
// A file system without sync_file_range gets no early write-back; its checkpoints still sync.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

namespace quorva::downloads {

// The largest single write of a downloaded file: the page cache takes whole-MiB writes into large folios,
// measured several times slower to fill than pieces of this size (which is near what curl writes).
inline constexpr std::size_t kWritePiece = std::size_t{128} << 10;

// Writes `bytes` at `offset` in pieces of at most kWritePiece, moving `offset` past what was written (also
// on failure). 0 or an errno.
int write_in_pieces(int fd, std::uint64_t& offset, std::span<const std::uint8_t> bytes);

class WriteBack {
 public:
  struct Config {
    std::uint64_t window = std::uint64_t{8} << 20;
    // Windows whose write-back runs before the oldest is waited for and dropped.
    std::size_t windows_in_flight = 2;
    // Queued bytes (windows not yet handled) beyond which written() waits.
    std::uint64_t max_behind = std::uint64_t{256} << 20;
    // Bytes settled between the syncs made here besides the checkpoints (0: none), so that a disk whose own
    // cache is flushed only by a sync is not left with a whole checkpoint's worth for it; never reported.
    std::uint64_t flush_every = std::uint64_t{64} << 20;
    bool drop_written = true;
  };

  // `fd` is borrowed: it must stay open until drain() or the destructor returned. Writing goes on from
  // `start` (the bytes before it are not this writer's).
  WriteBack(int fd, std::uint64_t start, std::function<void(std::uint64_t synced)> on_synced);
  WriteBack(int fd, std::uint64_t start, std::function<void(std::uint64_t synced)> on_synced, Config config);
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // The file's bytes up to `end` are written. 0 or the errno of an earlier failure.
  int written(std::uint64_t end);
  // Syncs everything written up to `end` and then reports `end`, without waiting here. 0 or an earlier errno.
  int checkpoint(std::uint64_t end);
  // Waits until everything asked for is done. 0 or the first errno.
  int drain();

 private:
  struct Task {
    bool sync = false;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
  };
  void post(Task task);
  void work();
  int run(const Task& task);
  int settle_oldest();

  const int fd_;
  const Config config_;
  const std::function<void(std::uint64_t)> on_synced_;
  std::uint64_t posted_ = 0;  // where the last window posted ends

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> queued_;
  std::uint64_t queued_bytes_ = 0;
  bool busy_ = false;
  bool closing_ = false;
  int error_ = 0;

  // Worker only.
  struct Range {
    std::uint64_t first;
    std::uint64_t end;
  };
  std::deque<Range> in_flight_;
  bool ranges_supported_ = true;
  std::uint64_t settled_since_sync_ = 0;
  std::thread worker_;
};

}  // namespace quorva::downloads
