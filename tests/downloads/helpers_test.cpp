#include "downloads/helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "downloads/download_fixture.hpp"
#include "runtime/http/share.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

using quorva::testing::TempDir;
using types::WriteFailureClass;

const std::string kTip =
    " Tip: cloud-sync folders sometimes block large file writes; consider a local folder instead.";
const std::string kGone = "Destination folder no longer exists — pick a different download folder (Settings > Models).";
const std::string kDenied = "Permission denied — try a different download folder (Settings > Models).";
const std::string kTooLong = "Path too long — pick a shorter download folder (Settings > Models).";
const std::string kAntivirus = "File possibly removed by antivirus — check your AV quarantine.";

// A mount table in /proc/self/mountinfo form, with made-up free space per mount point.
helpers::MountSource mounts(std::vector<std::pair<std::string, std::uint64_t>> table, std::string* asked = nullptr) {
  helpers::MountSource s;
  s.read_table = [table]() -> std::optional<std::string> {
    std::string text;
    int id = 20;
    for (const auto& [point, _] : table)
    {
      text += std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + point +
              " rw,relatime shared:1 - ext4 /dev/vda rw\n";
      ++id;
    }
    return text;
  };
  s.available = [table, asked](const fs::path& point) -> std::optional<std::uint64_t> {
    if (asked != nullptr) *asked = point.string();
    std::optional<std::uint64_t> found;
    for (auto [p, free] : table) {
      if (const auto at = p.find("\\040"); at != std::string::npos) p.replace(at, 4, " ");
      if (p == point.string()) found = free;  // an over-mount hides what is below it
    }
    return found;
  };
  return s;
}

TEST(DownloadHelpers, FreeSpaceComesFromTheLongestWholeComponentMount) {
  const auto table = mounts({{"/", 1}, {"/mnt", 2}, {"/mnt/data", 3}, {"/media/my\\040disk", 4}});
  struct Case {
    const char* path;
    std::optional<std::uint64_t> free;
  } cases[] = {
      {"/mnt/data/models/a.gguf", 3}, {"/mnt/database/a.gguf", 2}, {"/mnt", 2},
      {"/home/u/a.gguf", 1},          {"/media/my disk/a.gguf", 4}, {"/mnt/data/../x", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(helpers::free_space_for(c.path, table), c.free);
  }
  // Only the chosen mount point is measured.
  std::string asked;
  EXPECT_EQ(helpers::free_space_for("/srv/x", mounts({{"/srv", 5}, {"/", 1}, {"/srv", 6}}, &asked)), 6u);
  EXPECT_EQ(asked, "/srv");
  EXPECT_EQ(helpers::free_space_for("/srv/x", mounts({{"/mn", 5}})), std::nullopt);
  helpers::MountSource unreadable = mounts({{"/", 1}});
  unreadable.read_table = [] { return std::optional<std::string>(); };
  EXPECT_EQ(helpers::free_space_for("/x", unreadable), std::nullopt);
  // The real table answers for a real directory.
  TempDir dir;
  EXPECT_TRUE(helpers::free_space_for(dir.path()).has_value());
}

TEST(DownloadHelpers, PreFlightChecksLengthCreatesFoldersAndFreeSpace) {
  TempDir dir;
  // 4096 bytes exactly passes and gets its folders; 4097 fails before anything is created.
  std::string base = dir.path().string();
  fs::path parent = base;
  while (parent.native().size() < 3800) parent /= std::string(200, 'd');
  const auto target_of = [&](std::size_t length) {
    return parent / std::string(length - parent.native().size() - 1, 'f');
  };
  const fs::path exact = target_of(4096);
  ASSERT_EQ(exact.native().size(), 4096u);
  EXPECT_TRUE(run(helpers::default_pre_flight(exact)).has_value());
  EXPECT_TRUE(fs::is_directory(parent));
  fs::remove_all(dir.path() / std::string(200, 'd'));
  const fs::path over = target_of(4097);
  EXPECT_EQ(run(helpers::default_pre_flight(over)).error(), DownloadError::PathTooLong());
  EXPECT_FALSE(fs::exists(dir.path() / std::string(200, 'd')));

  const fs::path deep = dir.path() / "a" / "b" / "c" / "d" / "model.gguf";
  EXPECT_TRUE(run(helpers::default_pre_flight(deep)).has_value());
  EXPECT_TRUE(run(helpers::default_pre_flight(deep)).has_value());
  EXPECT_TRUE(fs::is_directory(deep.parent_path()));
  EXPECT_TRUE(run(helpers::default_pre_flight("relative-without-parent")).has_value());

  // A file where a folder should be: logged at debug with the folder's length only.
  quorva::testing::LogCapture logs;
  write_file(dir.path() / "blocker", "x");
  const fs::path blocked = dir.path() / "blocker" / "m" / "a.gguf";
  EXPECT_EQ(run(helpers::default_pre_flight(blocked)).error(), DownloadError::DestinationUnavailable());

  const std::string root = dir.path().string();
  const auto table = mounts({{"/", 1'000}, {root, 500}});
  EXPECT_EQ(run(helpers::default_pre_flight(deep, 501, table)).error(), DownloadError::InsufficientDiskSpace());
  EXPECT_TRUE(run(helpers::default_pre_flight(deep, 500, table)).has_value());
  EXPECT_TRUE(run(helpers::default_pre_flight(deep, 1'000'000, mounts({{"/elsewhere", 1}}))).has_value());
}

TEST(DownloadHelpers, WriteFailuresAreClassifiedWithHints) {
  struct Case {
    int error;
    const char* path;
    bool part_missing;
    WriteFailureClass cls;
    std::string hint;
  } cases[] = {
      {ENOENT, "/home/u/OneDrive/models/a.gguf", true, WriteFailureClass::SourceGone, kAntivirus},
      {EACCES, "/home/u/models/a.gguf", true, WriteFailureClass::SourceGone, kAntivirus},
      {ENOENT, "/home/u/OneDrive/models/a.gguf", false, WriteFailureClass::DestDirGone, kGone + kTip},
      {ENOENT, "/home/u/models/a.gguf", false, WriteFailureClass::DestDirGone, kGone},
      {EACCES, "/home/u/models/a.gguf", false, WriteFailureClass::PermissionDenied, kDenied},
      {EPERM, "/home/u/iCloud Drive/a.gguf", false, WriteFailureClass::PermissionDenied, kDenied + kTip},
      {36, "/home/u/models/a.gguf", false, WriteFailureClass::PathTooLong, kTooLong},
      {63, "/home/u/models/a.gguf", false, WriteFailureClass::PathTooLong, kTooLong},
      {EIO, "/home/u/ICloud/a.gguf", false, WriteFailureClass::Unknown, kTip.substr(1)},
      {EXDEV, "/home/u/models/a.gguf", false, WriteFailureClass::Unknown, ""},
      {ENOSPC, "/home/u/\xff\xfeONEDRIVE/a.gguf", false, WriteFailureClass::Unknown, kTip.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.error));
    const auto [cls, hint] = helpers::classify_write_error(c.error, c.path, c.part_missing);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(hint, c.hint);
  }
  EXPECT_EQ(kTip.size(), 92u);
}

TEST(DownloadHelpers, TransportErrorsArePrefixedByWhereTheyHappened) {
  using Kind = runtime::http::Error::Kind;
  const auto error = [](Kind kind, std::string detail, bool connecting) {
    runtime::http::Error e;
    e.kind = kind;
    e.detail = std::move(detail);
    e.connecting = connecting;
    return e;
  };
  struct Case {
    runtime::http::Error error;
    std::string text;
  } cases[] = {
      {error(Kind::connect, "Failed to connect", true), "connect: Failed to connect"},
      {error(Kind::timeout, "Connection timed out", true), "connect: Connection timed out"},
      {error(Kind::tls, "SSL certificate problem", true), "connect: SSL certificate problem"},
      {error(Kind::timeout, "Operation too slow", false), "timeout: Operation too slow"},
      {error(Kind::refused, "scheme not allowed: ftp", false), "scheme not allowed: ftp"},
      {error(Kind::transport, "Recv failure", false), "Recv failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(helpers::classify_transport_error(c.error), DownloadError::Network(c.text));
  }
}

TEST(DownloadHelpers, ConcurrentFirstUseSharesOneClient) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<runtime::http::ConnectionShare>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Endpoints e;
      e.stall_time = std::chrono::seconds(i + 1);
      auto client = helpers::shared_download_client(e);
      ASSERT_TRUE(client.has_value());
      got[i] = client->options.share;
      EXPECT_EQ(client->options.low_speed_time, std::chrono::seconds(i + 1));
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& s : got) EXPECT_EQ(s, got[0]);

  const auto client = *helpers::shared_download_client();
  EXPECT_EQ(client.options.user_agent, "QuorvaDesktop/0.1.0-alpha.1");
  EXPECT_EQ(client.options.connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(client.options.total_timeout.count(), 0);  // no cap on a long healthy download
  EXPECT_EQ(client.options.low_speed_bytes_per_second, 1024u);
  EXPECT_EQ(client.options.low_speed_time, std::chrono::seconds(60));
  EXPECT_FALSE(client.options.allow_loopback_http);
  EXPECT_EQ(client.options.share->limits().max_idle_age, std::chrono::seconds(60));
  EXPECT_EQ(client.options.share->limits().max_idle_connections, 4u);
}

}  // namespace
}  // namespace quorva::downloads::testing
