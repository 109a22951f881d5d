/*
 * Drives WriteBack against real descriptors. The first test writes a file in pieces, tells
 * WriteBack how far it has got, asks for checkpoints and compares what the callback reports with
 * what was asked. The second gives it a pipe to make syncing fail. In both, the test does the
 * writing and owns the descriptor, which it closes only after the WriteBack's scope has ended.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "downloads/download_fixture.hpp"
#include "downloads/write_back.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using quorva::downloads::WriteBack;
using quorva::testing::TempDir;
using namespace quorva::downloads::testing;

// Returns fewer than n bytes when the file is shorter or a read fails, and an empty string when it
// cannot be opened, so a comparison with the expected prefix fails instead of passing by accident.
std::string read_prefix(const fs::path& path, std::size_t n) {
  std::string out(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  // pread may return less than asked, so the loop continues from the offset reached until end of
  // file or an error.
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The writer goes on while checkpoints are synced behind it: each asked count is reported once, in order,
// only with its bytes in the file, and the windows dropped from the cache lose nothing.
TEST(WriteBack, CheckpointsAreReportedInOrderWithTheirBytesInTheFile) {
  struct Case {
    const char* label;
    WriteBack::Config config;
    std::uint64_t start;
  } cases[] = {
      {"defaults, from the start", {}, 0},
      {"small windows, one in flight, frequent flushes, resumed",
       {.window = 64 << 10, .windows_in_flight = 1, .max_behind = 256 << 10, .flush_every = 128 << 10}, 300'000},
      {"pages kept", {.window = 1 << 20, .drop_written = false}, 0},
  };
  const std::string body = pattern(12 << 20, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir.path() / "f.part";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // A resumed download already has its first bytes on disk; they are laid down before WriteBack
    // is told to begin at start.
    ASSERT_EQ(::pwrite(fd, body.data(), c.start, 0), static_cast<ssize_t>(c.start));

    // Guards on_disk and reported, which the callback changes while the writing loop may still be
    // running.
    std::mutex mutex;
    std::vector<std::uint64_t> reported;
    bool on_disk = true;
    std::vector<std::uint64_t> asked;
    {
      WriteBack disk(fd, c.start, [&](std::uint64_t synced) {
        const bool same = read_prefix(path, synced) == body.substr(0, synced);
        std::lock_guard lock(mutex);
        on_disk = on_disk && same;
        reported.push_back(synced);
      }, c.config);
      constexpr std::size_t kPiece = 192 << 10;
      std::uint64_t at = c.start;
      // 3 << 19 is 1.5 MiB, exactly eight 192 KiB pieces. From 0 the last of eight checkpoints
      // falls on the end of the body; from 300,000 there are seven, and the tail is written with
      // no checkpoint after it.
      std::uint64_t next_checkpoint = c.start + (3 << 19);
      while (at < body.size()) {
        const std::size_t n = std::min<std::size_t>(kPiece, body.size() - at);
        ASSERT_EQ(::pwrite(fd, body.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        at += n;
        // Called only after pwrite has returned, so the count never covers bytes not yet in the
        // file.
        ASSERT_EQ(disk.written(at), 0);
        if (at >= next_checkpoint) {
          asked.push_back(at);
          ASSERT_EQ(disk.checkpoint(at), 0);
          next_checkpoint = at + (3 << 19);
        }
      }
      // Drained before the mutex is taken: the callback needs that mutex, so waiting for it while
      // holding the lock could deadlock.
      ASSERT_EQ(disk.drain(), 0);
      std::lock_guard lock(mutex);
      EXPECT_EQ(reported, asked);
      EXPECT_TRUE(on_disk);
    }
    ::close(fd);
    EXPECT_TRUE(read_prefix(path, body.size()) == body);
  }
}

// A pipe has no early write-back (ignored) and cannot be synced (kept): the checkpoint is not reported and
// every later call answers the sync's errno.
TEST(WriteBack, AFailedSyncIsKeptAndNotReported) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int reports = 0;
  {
    WriteBack disk(fds[1], 0, [&](std::uint64_t) { ++reports; },
                   {.window = 4096, .windows_in_flight = 1, .flush_every = 0});
    EXPECT_EQ(disk.written(64 << 10), 0);
    EXPECT_EQ(disk.drain(), 0);
    // The result is left unchecked here; the drain that follows is where the failure must show.
    disk.checkpoint(64 << 10);
    EXPECT_EQ(disk.drain(), EINVAL);
    EXPECT_EQ(disk.written(128 << 10), EINVAL);
    EXPECT_EQ(disk.checkpoint(128 << 10), EINVAL);
    EXPECT_EQ(disk.drain(), EINVAL);
  }
  EXPECT_EQ(reports, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
