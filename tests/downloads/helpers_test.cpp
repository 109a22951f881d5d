/*
 * Pins down how the download helpers answer: which mount a path's free space is read from, when a
 * pre-flight passes, and how write, transport and status failures become classes, texts and waits.
 * Mostly each test walks a table of inputs and expected answers, with the input traced so that a
 * failing row names itself. Mount tables and the clock are passed in, so those results do not
 * depend on the machine, while folder creation runs against a real temporary directory. The last
 * test differs in kind: it races threads into the first use of a connection share that later
 * clients reuse.
 */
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

// Starts with a space so it can be appended to another hint as it stands. Where the tip is the
// whole hint, the tables expect `kTip.substr(1)`, without that space.
const std::string kTip =
    " Tip: cloud-sync folders sometimes block large file writes; consider a local folder instead.";
const std::string kGone = "Destination folder no longer exists — pick a different download folder (Settings > Models).";
const std::string kDenied = "Permission denied — try a different download folder (Settings > Models).";
const std::string kTooLong = "Path too long — pick a shorter download folder (Settings > Models).";
const std::string kAntivirus = "File possibly removed by antivirus — check your AV quarantine.";

// A mount table in /proc/self/mountinfo form, with made-up free space per mount point.
helpers::MountSource mounts(std::vector<std::pair<std::string, std::uint64_t>> table, std::string* asked = nullptr) {
  // Both callbacks copy the table, so the returned source may outlive the argument. `asked` is
  // kept as a bare pointer and must outlive the source.
  helpers::MountSource s;
  s.read_table = [table]() -> std::optional<std::string> {
    std::string text;
    int id = 20;
    for (const auto& [point, _] : table)
    {
      // The id also serves as the device minor, so two rows with the same mount point still differ
      // as mounts.
      text += std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + point +
              " rw,relatime shared:1 - ext4 /dev/vda rw\n";
      ++id;
    }
    return text;
  };
  s.available = [table, asked](const fs::path& point) -> std::optional<std::uint64_t> {
    // Each call overwrites the last, so the caller sees only the mount point measured most
    // recently.
    if (asked != nullptr) *asked = point.string();
    std::optional<std::uint64_t> found;
    // Taken by value because the escape is undone in place. The table itself must keep the escaped
    // form, which `read_table` hands out.
    for (auto [p, free] : table) {
      // Swaps the four characters of the octal escape for one space, so "/media/my\040disk"
      // matches a query for "/media/my disk". Only the first escape in a mount point is undone.
      if (const auto at = p.find("\\040"); at != std::string::npos) p.replace(at, 4, 1, ' ');
      if (p == point.string()) found = free;  // an over-mount hides what is below it
    }
    return found;
  };
  return s;
}

TEST(DownloadHelpers, FreeSpaceComesFromTheLongestWholeComponentMount) {
  const auto table = mounts({{"/", 1}, {"/mnt", 2}, {"/mnt/data", 3}, {"/media/my\\040disk", 4}});
  // "/mnt/database" merely begins with the letters of "/mnt/data", so it belongs to "/mnt" and
  // gets 2. A path equal to a mount point counts as being on it, and "/mnt/data/../x" is matched
  // as "/mnt/x", which also gives 2.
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
  // "/srv" is mounted twice, with "/" listed in between. The longer match must win over the later
  // "/", and the later "/srv" over the earlier one, hence 6 rather than 1 or 5.
  EXPECT_EQ(helpers::free_space_for("/srv/x", mounts({{"/srv", 5}, {"/", 1}, {"/srv", 6}}, &asked)), 6u);
  EXPECT_EQ(asked, "/srv");
  // With no mount covering the path the answer is unknown, which must stay distinct from zero
  // bytes free.
  EXPECT_EQ(helpers::free_space_for("/srv/x", mounts({{"/mn", 5}})), std::nullopt);
  helpers::MountSource unreadable = mounts({{"/", 1}});
  // `available` could still answer 1 for "/", so the empty result has to come from the table that
  // could not be read.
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
  // Each step adds 201 characters, a separator and a 200-character name, so a shorter base ends
  // between 3800 and 4000. That leaves room for a file name of at least 95 characters at a total
  // length of 4096.
  fs::path parent = base;
  while (parent.native().size() < 3800) parent /= std::string(200, 'd');
  const auto target_of = [&](std::size_t length) {
    // The extra 1 is the separator that `/` inserts between parent and name.
    return parent / std::string(length - parent.native().size() - 1, 'f');
  };
  const fs::path exact = target_of(4096);
  ASSERT_EQ(exact.native().size(), 4096u);
  EXPECT_TRUE(run(helpers::default_pre_flight(exact)).has_value());
  EXPECT_TRUE(fs::is_directory(parent));
  // Clears the folders the passing case made. Otherwise the check after the 4097 case would find
  // them and could not show that nothing was created.
  fs::remove_all(dir.path() / std::string(200, 'd'));
  const fs::path over = target_of(4097);
  EXPECT_EQ(run(helpers::default_pre_flight(over)).error(), DownloadError::PathTooLong());
  EXPECT_FALSE(fs::exists(dir.path() / std::string(200, 'd')));

  const fs::path deep = dir.path() / "a" / "b" / "c" / "d" / "model.gguf";
  EXPECT_TRUE(run(helpers::default_pre_flight(deep)).has_value());
  // The second run finds the folders already there, which must count as success.
  EXPECT_TRUE(run(helpers::default_pre_flight(deep)).has_value());
  EXPECT_TRUE(fs::is_directory(deep.parent_path()));
  // A bare file name has an empty parent path, so there is no folder to create and that must not
  // be an error.
  EXPECT_TRUE(run(helpers::default_pre_flight("relative-without-parent")).has_value());

  // A file where a folder should be: logged at debug with the folder's length only.
  quorva::testing::LogCapture logs;
  write_file(dir.path() / "blocker", "x");
  // "blocker" is a regular file, so the folder "m" cannot be made beneath it.
  const fs::path blocked = dir.path() / "blocker" / "m" / "a.gguf";
  EXPECT_EQ(run(helpers::default_pre_flight(blocked)).error(), DownloadError::DestinationUnavailable());

  const std::string root = dir.path().string();
  const auto table = mounts({{"/", 1'000}, {root, 500}});
  // 501 would fit in the 1000 free on "/", so this failure also proves that the temporary
  // directory's own mount, with 500, was the one measured.
  EXPECT_EQ(run(helpers::default_pre_flight(deep, 501, table)).error(), DownloadError::InsufficientDiskSpace());
  // Needing exactly what is free passes.
  EXPECT_TRUE(run(helpers::default_pre_flight(deep, 500, table)).has_value());
  // Unknown free space does not block a download, however large: no mount in this table covers the
  // path.
  EXPECT_TRUE(run(helpers::default_pre_flight(deep, 1'000'000, mounts({{"/elsewhere", 1}}))).has_value());
}

TEST(DownloadHelpers, WriteFailuresAreClassifiedWithHints) {
  // A missing part file outranks the error number, so ENOENT and EACCES both become SourceGone,
  // without the cloud tip even under OneDrive. Otherwise the tip follows the class's own hint, or
  // stands alone for Unknown. Folder names match in any letter case, and the bytes \xff\xfe ahead
  // of ONEDRIVE, which are not valid UTF-8, must not upset the match.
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

TEST(DownloadHelpers, TransportErrorsArePrefixedByWhereTheyHappenedAndClassed) {
  using Kind = runtime::http::Error::Kind;
  using types::FailureClass;
  const auto error = [](Kind kind, std::string detail, bool connecting, int curl_code = 0) {
    runtime::http::Error e;
    e.kind = kind;
    e.detail = std::move(detail);
    e.connecting = connecting;
    e.curl_code = curl_code;
    return e;
  };
  // A failure while connecting gets the "connect: " prefix whatever its kind, and a timeout there
  // is ConnectionLost, whereas one after connecting is Stalled. TLS errors split on the curl code:
  // 60, the certificate problem, is Other, while 35 is ConnectionLost. The last row shows that a
  // query string is cut from the detail and the words after it are kept.
  struct Case {
    runtime::http::Error error;
    std::string text;
    FailureClass cls;
  } cases[] = {
      {error(Kind::connect, "Failed to connect", true), "connect: Failed to connect", FailureClass::ConnectionLost},
      {error(Kind::timeout, "Connection timed out", true), "connect: Connection timed out",
       FailureClass::ConnectionLost},
      {error(Kind::tls, "SSL certificate problem", true, 60), "connect: SSL certificate problem", FailureClass::Other},
      {error(Kind::tls, "TLS connect error", true, 35), "connect: TLS connect error", FailureClass::ConnectionLost},
      {error(Kind::timeout, "Operation too slow", false), "timeout: Operation too slow", FailureClass::Stalled},
      {error(Kind::refused, "scheme not allowed: ftp", false), "scheme not allowed: ftp", FailureClass::Other},
      {error(Kind::transport, "Recv failure", false), "Recv failure", FailureClass::ConnectionLost},
      {error(Kind::transport, "Failed writing to https://cdn.example/f?sig=SECRET&se=1 now", false),
       "Failed writing to https://cdn.example/f now", FailureClass::ConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = helpers::classify_transport_error(c.error);
    EXPECT_EQ(got.kind(), DownloadError::Kind::Network);
    EXPECT_EQ(got.text(), c.text);
    EXPECT_EQ(got.failure_class(), c.cls);
    // No server has named a wait here, so none may be made up.
    EXPECT_EQ(got.retry_after_secs(), std::nullopt);
  }
}

TEST(DownloadHelpers, StatusesAreClassedWithTheWaitTheServerAskedFor) {
  using types::FailureClass;
  using namespace std::chrono_literals;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::time_point(784111777s);
  // Waits are held between 0 and 3600 seconds: a date in the past gives 0, while a date a year
  // ahead or a number too big to hold gives 3600. Text that does not parse, such as "-5" or an
  // hour of 25, gives no wait at all, which differs from 0. The second hint's t=187 counts only
  // when the first is absent, so "30" beats it. The 503 row sends "120" and still expects no wait.
  struct Case {
    long status;
    helpers::RetryHints hints;
    std::string display;
    FailureClass cls;
    std::optional<std::uint32_t> wait;
  } cases[] = {
      {429, {"120", {}}, "network: status 429", FailureClass::RateLimited, 120},
      {429, {" 0 ", {}}, "network: status 429", FailureClass::RateLimited, 0},
      {429, {"99999999999999999999", {}}, "network: status 429", FailureClass::RateLimited, 3600},
      {429, {"Sun, 06 Nov 1994 08:51:07 GMT", {}}, "network: status 429", FailureClass::RateLimited, 90},
      {429, {"Sunday, 06-Nov-94 08:50:37 GMT", {}}, "network: status 429", FailureClass::RateLimited, 60},
      {429, {"Sun Nov  6 08:49:47 1994", {}}, "network: status 429", FailureClass::RateLimited, 10},
      {429, {"Sat, 05 Nov 1994 08:49:37 GMT", {}}, "network: status 429", FailureClass::RateLimited, 0},
      {429, {"Mon, 06 Nov 1995 08:49:37 GMT", {}}, "network: status 429", FailureClass::RateLimited, 3600},
      {429, {"soon", {}}, "network: status 429", FailureClass::RateLimited, std::nullopt},
      {429, {"-5", {}}, "network: status 429", FailureClass::RateLimited, std::nullopt},
      {429, {"Sun, 06 Nov 1994 25:49:37 GMT", {}}, "network: status 429", FailureClass::RateLimited, std::nullopt},
      {429, {{}, R"("resolvers";r=0;t=187)"}, "network: status 429", FailureClass::RateLimited, 187},
      {429, {"30", R"("resolvers";r=0;t=187)"}, "network: status 429", FailureClass::RateLimited, 30},
      {429, {{}, R"("resolvers";r=0)"}, "network: status 429", FailureClass::RateLimited, std::nullopt},
      {429, {}, "network: status 429", FailureClass::RateLimited, std::nullopt},
      {503, {"120", {}}, "network: status 503", FailureClass::ServerFailed, std::nullopt},
      {500, {}, "network: status 500", FailureClass::ServerFailed, std::nullopt},
      {408, {}, "network: status 408", FailureClass::ConnectionLost, std::nullopt},
      {404, {}, "not found", FailureClass::NotAvailable, std::nullopt},
      {410, {}, "not found", FailureClass::NotAvailable, std::nullopt},
      {401, {}, "unauthorized", FailureClass::NotAvailable, std::nullopt},
      {403, {}, "unauthorized", FailureClass::NotAvailable, std::nullopt},
      {416, {}, "network: status 416", FailureClass::NotAvailable, std::nullopt},
      {400, {}, "network: status 400", FailureClass::NotAvailable, std::nullopt},
      {304, {}, "network: status 304", FailureClass::Other, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.hints.retry_after.value_or("-")));
    const auto got = helpers::classify_status(c.status, c.hints, now);
    EXPECT_EQ(got.display(), c.display);
    EXPECT_EQ(got.failure_class(), c.cls);
    EXPECT_EQ(got.retry_after_secs(), c.wait);
  }
}

TEST(DownloadHelpers, WriteErrorsOutOfSpaceAreDiskFull) {
  using types::FailureClass;
  EXPECT_EQ(helpers::classify_write_errno(ENOSPC), FailureClass::DiskFull);
  EXPECT_EQ(helpers::classify_write_errno(EDQUOT), FailureClass::DiskFull);
  // EFBIG concerns the size of one file and not a full disk, so it stays Other, as does 0.
  for (int other : {EIO, EACCES, EFBIG, EROFS, 0}) EXPECT_EQ(helpers::classify_write_errno(other), FailureClass::Other);
}

TEST(DownloadHelpers, UrlQueriesAreCutFromTexts) {
  // The cut starts at "?" or "#" and runs to the next space or quote. That is why the comma after
  // "#frag" goes too, while the closing quote after "t=t" stays.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"no address here", "no address here"},
      {"https://h.example/a/b.gguf?sig=abc&se=2099", "https://h.example/a/b.gguf"},
      {"from http://127.0.0.1:9/x?k=1 to https://c.example/y#frag, then", "from http://127.0.0.1:9/x to "
                                                                           "https://c.example/y then"},
      {"quoted \"https://c.example/p?token=t\" end", "quoted \"https://c.example/p\" end"},
      {"a ? outside any address stays", "a ? outside any address stays"},
      {"https://c.example/?", "https://c.example/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::without_url_queries(c.in), c.out) << c.in;
}

TEST(DownloadHelpers, ConcurrentFirstUseSharesOneClient) {
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their first calls overlap as closely
  // as possible.
  std::barrier start(kThreads);
  // Sized up front so that each thread writes only its own slot. No lock is needed, and the slots
  // are read only after the joins.
  std::vector<std::shared_ptr<runtime::http::ConnectionShare>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Endpoints e;
      // A different stall time per thread, 1 to 8 seconds, shows that the share is common while
      // the options stay each client's own.
      e.stall_time = std::chrono::seconds(i + 1);
      auto client = helpers::shared_download_client(e);
      // A failed assertion leaves only this thread's lambda. Its slot then stays null, and the
      // comparisons after the joins fail as well.
      ASSERT_TRUE(client.has_value());
      got[i] = client->options.share;
      EXPECT_EQ(client->options.low_speed_time, std::chrono::seconds(i + 1));
    });
  for (auto& t : threads) t.join();
  // Without this, eight null slots would compare equal and pass.
  ASSERT_NE(got[0], nullptr);
  for (const auto& s : got) EXPECT_EQ(s, got[0]);

  // Called without endpoints, after the threads have set their own stall times. The 60 seconds
  // expected below show that none of those values stuck.
  const auto client = *helpers::shared_download_client();
  EXPECT_EQ(client.options.user_agent, "QuorvaDesktop/0.1.0-alpha.1");
  EXPECT_EQ(client.options.connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(client.options.total_timeout.count(), 0);  // no cap on a long healthy download
  // With no cap on total time, this floor and the 60-second window are what catch a stalled
  // transfer.
  EXPECT_EQ(client.options.low_speed_bytes_per_second, 1024u);
  EXPECT_EQ(client.options.low_speed_time, std::chrono::seconds(60));
  EXPECT_FALSE(client.options.allow_loopback_http);
  EXPECT_EQ(client.options.share->limits().max_idle_age, std::chrono::seconds(60));
  EXPECT_EQ(client.options.share->limits().max_idle_connections, 4u);
}

}  // namespace
}  // namespace quorva::downloads::testing
