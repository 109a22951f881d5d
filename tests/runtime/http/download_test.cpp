/*
 * Drives download() against local servers and checks what reaches the hooks, what comes back as
 * the result and what the server was asked for. Collected records the head, bytes and progress of
 * one transfer, and other tests install hooks of their own to refuse data, signal a thread or
 * write to a descriptor. Failures are told apart by kind: status for an HTTP error answer, sink
 * for a hook that gave up, cancelled for the stop token, and timeout, too_large or tls for the
 * rest. The default certificate file is state shared beyond a single call, so the test that sets
 * it also clears it.
 */
#include "runtime/http/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "runtime/http/trust.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"
#include "test_server.hpp"

namespace quorva::runtime::http {
namespace {

using Kind = Error::Kind;
using namespace std::chrono_literals;

// The 60 s total leaves room for the tests that wait on a stalled server, which end earlier
// through a stop token or a shorter stall limit.
Options loopback() {
  Options o;
  o.connect_timeout = 5s;
  o.total_timeout = 60s;
  o.allow_loopback_http = true;
  return o;
}

// Collects one transfer. The hooks capture `this`, so the object must stay in place and outlive
// the download, and a new one is needed per call because `bytes` only grows.
struct Collected {
  // Stays empty until on_head runs, which lets a test tell a missing head from one with an error
  // status.
  std::optional<Head> head;
  std::string bytes;
  std::uint64_t last_received = 0;
  std::optional<std::uint64_t> last_total;
  DownloadHooks hooks() {
    DownloadHooks h;
    h.on_head = [this](const Head& hd) {
      head = hd;
      return true;
    };
    h.on_chunk = [this](std::span<const char> c) {
      bytes.append(c.data(), c.size());
      return true;
    };
    h.on_progress = [this](std::uint64_t received, std::optional<std::uint64_t> total) {
      last_received = received;
      last_total = total;
    };
    return h;
  }
};

TEST(HttpDownload, ResumeAsksForTheRestAndReportsWhatCame) {
  testing::HttpTestServer server;
  const std::string& file = server.file();
  struct Case {
    const char* label;
    // Empty and 0 differ: empty sends no Range header and gets 200, while 0 sends "bytes=0-" and
    // gets 206 with the same bytes.
    std::optional<std::uint64_t> from;
    long status;
    // The end offset is inclusive. The last row therefore starts and ends at file.size() - 1 and
    // still carries one byte.
    std::optional<ContentRange> range;
    std::string body;
  } cases[] = {
      {"whole file", std::nullopt, 200, std::nullopt, file},
      {"from the start", 0, 206, ContentRange{false, 0, file.size() - 1, file.size()}, file},
      {"the rest", 1000, 206, ContentRange{false, 1000, file.size() - 1, file.size()}, file.substr(1000)},
      {"the last byte", file.size() - 1, 206, ContentRange{false, file.size() - 1, file.size() - 1, file.size()},
       file.substr(file.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Collected got;
    auto r = download(DownloadRequest{server.url("/file"), {}, c.from}, loopback(), got.hooks());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->head.status, c.status);
    EXPECT_EQ(r->head.content_range(), c.range);
    // Lengths count the part that was sent, not the whole file: resuming at 1000 gives file.size()
    // - 1000 here.
    EXPECT_EQ(r->head.content_length(), c.body.size());
    EXPECT_EQ(r->bytes, c.body.size());
    EXPECT_EQ(got.bytes, c.body);
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, c.status);
    EXPECT_EQ(got.last_received, c.body.size());
    // The total passed to on_progress also covers just this part, so progress over the whole file
    // needs the resume offset added to both numbers.
    EXPECT_EQ(got.last_total, c.body.size());

    const auto seen = server.seen().back();
    if (c.from) {
      ASSERT_TRUE(seen.headers.contains("Range"));
      // The range is left open at the end, for example "bytes=1000-", so the client need not know
      // the file's size.
      EXPECT_EQ(seen.headers.find("Range")->second, "bytes=" + std::to_string(*c.from) + "-");
    } else {
      EXPECT_FALSE(seen.headers.contains("Range"));
    }
    // Offsets must be offsets into the file, not into a compressed stream.
    EXPECT_FALSE(seen.headers.contains("Accept-Encoding"));
  }
}

TEST(HttpDownload, RangeSurvivesTheStorageRedirect) {
  testing::FakeReleaseHost host;
  std::string body(50'000, '\0');
  // The pattern repeats every 256 bytes, and 12,345 is 57 past a multiple of 256. Data from the
  // wrong start would therefore differ at once: the first byte should be 143 (57 * 7 - 256), not
  // 0.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  host.add_asset("/a.bin", {body});
  Collected got;
  auto r = download(DownloadRequest{host.base_url() + "/a.bin", {}, 12'345}, loopback(), got.hooks());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // 206 comes from the storage side after the redirect. Had the Range header been dropped on the
  // way, the answer would be 200 with the full body.
  EXPECT_EQ(r->head.status, 206);
  EXPECT_EQ(got.bytes, body.substr(12'345));
}

TEST(HttpDownload, NonSuccessAnswersAreShownButNotStored) {
  testing::HttpTestServer server;
  struct Case {
    const char* label;
    std::string path;
    // The third row starts at file.size(), one past the last valid offset, which is the smallest
    // offset that earns a 416.
    std::optional<std::uint64_t> from;
    long status;
  } cases[] = {
      {"missing", "/status/404", std::nullopt, 404},
      {"server error", "/status/503", std::nullopt, 503},
      {"resume past the end", "/file", server.file().size(), 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Collected got;
    auto r = download(DownloadRequest{server.url(c.path), {}, c.from}, loopback(), got.hooks());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::status);
    EXPECT_EQ(r.error().status, c.status);
    // on_head runs for error answers as well, so a caller can read their headers, but on_chunk
    // does not, and an error page cannot end up in the target file.
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, c.status);
    EXPECT_TRUE(got.bytes.empty());
  }
}

TEST(HttpDownload, HooksThatRefuseEndTheTransfer) {
  testing::HttpTestServer server;
  DownloadHooks refuse_head;
  // Without a Range header the server answers 200, so this returns false.
  refuse_head.on_head = [](const Head& h) { return h.status == 206; };
  auto r = download(DownloadRequest{server.url("/file"), {}, std::nullopt}, loopback(), refuse_head);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::sink);
  // The head had arrived before the hook refused it, so the error still carries its status.
  EXPECT_EQ(r.error().status, 200);

  DownloadHooks refuse_chunk;
  refuse_chunk.on_chunk = [](std::span<const char>) { return false; };
  r = download(DownloadRequest{server.url("/file"), {}, std::nullopt}, loopback(), refuse_chunk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::sink);

  Options capped = loopback();
  // One byte below 4096. The hooks are left empty in this call, so the cap has to work without a
  // sink.
  capped.max_body_bytes = 4095;
  r = download(DownloadRequest{server.url("/file"), {}, std::nullopt}, capped, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::too_large);
}

TEST(HttpDownload, StopTokenEndsATransferWhileTheServerIsSilent) {
  testing::HttpTestServer server;
  std::stop_source stop;
  // Atomic because the hook sets it while the canceller thread reads it.
  std::atomic<bool> first_bytes{false};
  DownloadHooks hooks;
  hooks.on_chunk = [&](std::span<const char>) {
    first_bytes = true;
    return true;
  };
  // Declared after `stop` and `first_bytes`, so it is destroyed, and thereby joined, before the
  // objects it refers to.
  std::jthread canceller([&] {
    while (!first_bytes) std::this_thread::sleep_for(5ms);
    // Lets the transfer settle into the silent phase, so that the stop is noticed without new data
    // arriving.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // The server stays silent for a minute after its first 1000 bytes; only the stop token ends this early.
  auto r = download(DownloadRequest{server.url("/stall"), {}, std::nullopt}, loopback(), hooks, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::cancelled);
  EXPECT_EQ(r.error().status, 200);

  // A token stopped before the start ends it at once.
  std::stop_source early;
  early.request_stop();
  r = download(DownloadRequest{server.url("/file"), {}, std::nullopt}, loopback(), {}, early.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::cancelled);
}

TEST(HttpDownload, StalledTransferTimesOut) {
  testing::HttpTestServer server;
  Options o = loopback();
  // Far below the 60 s total and the server's minute of silence, so this limit is reached first.
  o.stall_timeout = 1s;
  auto r = download(DownloadRequest{server.url("/stall"), {}, std::nullopt}, o, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::timeout) << r.error().text();
}

TEST(HttpDownload, TheDefaultCertificateFileReachesCallsThatNameNone) {
  testing::FakeReleaseHost tls({.tls = true});
  tls.add_asset("/a.bin", {"secure bytes"});
  testing::FakeReleaseHost other({.tls = true});
  // Builds options without the loopback switch, since the host is on https. The outcome is folded
  // into one string, "ok:" plus the body or the error code, so a single comparison covers both.
  const auto fetch_with = [&](std::optional<std::filesystem::path> own) {
    Options o;
    o.connect_timeout = 5s;
    o.ca_file = std::move(own);
    Collected got;
    auto r = download(DownloadRequest{tls.base_url() + "/a.bin", {}, std::nullopt}, o, got.hooks());
    return r ? std::string("ok:") + got.bytes : std::string(r.error().code());
  };
  EXPECT_EQ(fetch_with(std::nullopt), "tls");  // the system store does not know the stand-in
  set_default_ca_file(tls.ca_file());
  EXPECT_EQ(fetch_with(std::nullopt), "ok:secure bytes");
  // A call's own file still wins over the default.
  EXPECT_EQ(fetch_with(other.ca_file()), "tls");
  // Later tests in the same process would otherwise inherit the file. The check after it shows
  // that the default is looked up per call, not kept from the earlier success.
  set_default_ca_file(std::nullopt);
  EXPECT_EQ(fetch_with(std::nullopt), "tls");
}

TEST(HttpDownload, WriteToFdStoresEveryByte) {
  testing::HttpTestServer server;
  testing::TempDir dir;
  const auto path = dir.path() / "out.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  DownloadHooks hooks;
  // The test keeps ownership of the descriptor and closes it itself once the download is over.
  hooks.on_chunk = write_to_fd(fd);
  auto r = download(DownloadRequest{server.url("/file"), {}, std::nullopt}, loopback(), hooks);
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(testing::read_file(path), server.file());

  DownloadHooks closed;
  // -1 is not a valid descriptor, so the first write fails and must surface as a sink error, not
  // as a success with lost bytes.
  closed.on_chunk = write_to_fd(-1);
  r = download(DownloadRequest{server.url("/file"), {}, std::nullopt}, loopback(), closed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::sink);
}

}  // namespace
}  // namespace quorva::runtime::http
