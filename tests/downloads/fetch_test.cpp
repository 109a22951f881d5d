#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "downloads/download_fixture.hpp"
#include "downloads/job.hpp"
#include "support/log_capture.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using Kind = DownloadError::Kind;
using quorva::testing::FakeReleaseHost;
using quorva::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 300'000;

struct FetchCase {
  const char* label;
  FakeReleaseHost::Asset asset;
  // What the part file holds before the fetch (none: no file) and the resume offset asked for.
  std::optional<std::string> part_before;
  std::uint64_t resume = 0;
  // Expected: the Range header the storage host saw, whether the restart signal came, the result.
  std::string range_sent;
  bool restart = false;
  std::optional<Kind> error;
  std::string error_text;
};

TEST(ResumableFetch, TableOfAnswersAndPartFiles) {
  const std::string body = pattern(kSize);
  const std::uint64_t n = 100'000;
  const std::string prefix = body.substr(0, n);
  FakeReleaseHost::Asset plain{body};
  auto with = [&](auto change) {
    FakeReleaseHost::Asset a{body};
    change(a);
    return a;
  };
  const FetchCase cases[] = {
      {"fresh 200", plain, std::nullopt, 0, "", false, {}, ""},
      {"fresh over a stale part file", plain, std::string("stale bytes"), 0, "", false, {}, ""},
      {"resumed 206", plain, prefix, n, "bytes=100000-", false, {}, ""},
      {"range ignored restarts from zero", with([](auto& a) { a.ignore_range = true; }), prefix, n,
       "bytes=100000-", true, {}, ""},
      {"shifted Content-Range", with([](auto& a) { a.range_shift = 7; }), prefix, n, "bytes=100000-", false,
       Kind::Network, "unexpected Content-Range"},
      {"shifted back", with([](auto& a) { a.range_shift = -1; }), prefix, n, "bytes=100000-", false, Kind::Network,
       "unexpected Content-Range"},
      {"206 without Content-Range", with([](auto& a) { a.omit_content_range = true; }), prefix, n, "bytes=100000-",
       false, Kind::Network, "unexpected Content-Range"},
      {"part file shorter than the offset", plain, prefix.substr(0, n - 10), n, "", true, {}, ""},
      {"part file longer than the offset", plain, prefix + std::string(5000, 'x'), n, "bytes=100000-", false, {},
       ""},
      {"resumed without Content-Length", with([](auto& a) { a.content_length = false; }), prefix, n,
       "bytes=100000-", false, {}, ""},
      {"fresh without Content-Length", with([](auto& a) { a.content_length = false; }), std::nullopt, 0, "", false,
       {}, ""},
      {"resumed body shorter than its Content-Range", with([](auto& a) {
         a.content_length = false;
         a.announce_size = kSize + 10;
       }),
       prefix, n, "bytes=100000-", false, Kind::Network, "incomplete body"},
      {"cut body with a length", with([](auto& a) { a.cut_after = 50'000; }), std::nullopt, 0, "", false,
       Kind::Network, ""},
      {"cut chunked body", with([](auto& a) {
         a.content_length = false;
         a.cut_after = 50'000;
       }),
       std::nullopt, 0, "", false, Kind::Network, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    host.add_asset("/a.bin", c.asset);
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    job.target = dir.path() / "a.bin";
    const fs::path part = dir.path() / "a.download";
    if (c.part_before) write_file(part, *c.part_before);
    SinkRecord got;
    auto sink = got.sink();
    auto r = job::resumable_fetch(job, part, c.resume, sink, {});
    EXPECT_THAT(host.storage_ranges(), ElementsAre(c.range_sent));
    EXPECT_EQ(got.restarts, c.restart ? 1 : 0);
    EXPECT_TRUE(got.restart_before_bytes);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      if (!std::string_view(c.error_text).empty()) {
        EXPECT_EQ(r.error().text(), c.error_text);
      }
      if (std::string_view(c.error_text) == "unexpected Content-Range") {
        EXPECT_EQ(read_file(part), *c.part_before);  // nothing written
        EXPECT_TRUE(got.bytes.empty());
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->stopped);
    EXPECT_EQ(r->bytes, kSize);
    EXPECT_EQ(read_file(part), body);
    const bool resumed = !c.range_sent.empty() && !c.restart;
    EXPECT_EQ(got.bytes, resumed ? body.substr(n) : body);
    std::vector<std::uint64_t> chunk_totals;
    for (auto t : got.totals)
      if (t != job::kRestartTotal) chunk_totals.push_back(t);
    // The complete length, whether the answer was whole or a range; unknown without any length.
    const std::uint64_t total = (c.asset.content_length || resumed) ? kSize : 0;
    EXPECT_THAT(chunk_totals, Each(total));
  }
}

TEST(ResumableFetch, ResumingIntoAMissingPartFileCreatesNothing) {
  FakeReleaseHost host;
  host.add_asset("/a.bin", {pattern(1000)});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.target = dir.path() / "a.bin";
  quorva::testing::LogCapture logs;
  SinkRecord got;
  auto sink = got.sink();
  auto r = job::resumable_fetch(job, dir.path() / "a.download", 500, sink, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DownloadError::DestinationUnavailable());
  EXPECT_FALSE(fs::exists(dir.path() / "a.download"));
  ASSERT_EQ(logs.count("open part-file failed"), 1u);
  EXPECT_EQ(logs.with_message("open part-file failed")[0].target, "quorva_desktop_lib::downloads::job");
}

TEST(ResumableFetch, FailingStatusesLeaveThePartFileAlone) {
  struct Case {
    int status;
    DownloadError expected;
  } cases[] = {
      {401, DownloadError::Unauthorized()},
      {403, DownloadError::Unauthorized()},
      {404, DownloadError::NotFound()},
      {410, DownloadError::NotFound()},
      {500, DownloadError::Network("status 500")},
      {429, DownloadError::Network("status 429")},
  };
  FakeReleaseHost host;
  TempDir dir;
  const fs::path part = dir.path() / "a.download";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/s" + std::to_string(c.status);
    host.set_answer(path, c.status, R"({"error":"nope"})");
    write_file(part, "kept");
    TestJob job;
    job.source = host.base_url() + path;
    SinkRecord got;
    auto sink = got.sink();
    auto r = job::resumable_fetch(job, part, 0, sink, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(read_file(part), "kept");
    EXPECT_TRUE(got.totals.empty());
  }
  // An offset at the end of the file: the storage host answers 416 "bytes */L".
  host.add_asset("/a.bin", {pattern(1000)});
  write_file(part, pattern(1000));
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  SinkRecord got;
  auto sink = got.sink();
  auto r = job::resumable_fetch(job, part, 1000, sink, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DownloadError::Network("status 416"));
  EXPECT_EQ(read_file(part), pattern(1000));
}

TEST(ResumableFetch, AStalledBodyFailsAfterTheStallLimit) {
  FakeReleaseHost host;
  host.add_asset("/a.bin", {.body = pattern(200'000), .stall_after = 20'000});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.endpoints.stall_time = 1s;
  SinkRecord got;
  auto sink = got.sink();
  const auto started = std::chrono::steady_clock::now();
  auto r = job::resumable_fetch(job, dir.path() / "a.download", 0, sink, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the host's own give-up
  EXPECT_EQ(got.bytes, pattern(200'000).substr(0, 20'000));
}

TEST(ResumableFetch, RedirectRules) {
  FakeReleaseHost tls({.tls = true});
  const std::string body = pattern(10'000);
  tls.add_asset("/a.bin", {body});
  // Chains of 307 and 302: ten redirects are followed, eleven are too many.
  for (int i = 0; i < 11; ++i)
    tls.set_redirect("/hop" + std::to_string(i), tls.base_url() + "/hop" + std::to_string(i + 1),
                     i % 2 == 0 ? 307 : 302);
  tls.set_redirect("/hop11", tls.base_url() + "/a.bin");
  tls.set_redirect("/to-http", "http://127.0.0.1:1/a.bin");
  tls.set_redirect("/to-file", "file:///etc/hostname");

  Endpoints https_only;
  https_only.ca_file = tls.ca_file();
  struct Case {
    const char* label;
    std::string url;
    Endpoints endpoints;
    bool ok;
  } cases[] = {
      {"https through the storage redirect", tls.base_url() + "/a.bin", https_only, true},
      {"ten redirects: nine hops and the 302 to storage", tls.base_url() + "/hop3", https_only, true},
      {"eleven redirects", tls.base_url() + "/hop2", https_only, false},
      {"redirect to plain http", tls.base_url() + "/to-http", https_only, false},
      {"redirect to plain http, loopback allowed", tls.base_url() + "/to-http",
       [&] {
         Endpoints e = https_only;
         e.allow_loopback_http = true;
         return e;
       }(),
       false},
      {"redirect to file://", tls.base_url() + "/to-file", https_only, false},
      {"plain http without the loopback switch", "http://127.0.0.1:1/a.bin", https_only, false},
      {"plain http to another host", "http://192.0.2.1/a.bin", loopback_endpoints(), false},
      {"ftp", "ftp://127.0.0.1/a.bin", loopback_endpoints(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TestJob job;
    job.source = c.url;
    job.endpoints = c.endpoints;
    SinkRecord got;
    auto sink = got.sink();
    auto r = job::resumable_fetch(job, dir.path() / "a.download", 0, sink, {});
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(read_file(dir.path() / "a.download"), body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::Network);
      EXPECT_TRUE(got.bytes.empty());
    }
  }
  EXPECT_EQ(tls.refused_credentials(), 0);
}

TEST(ResumableFetch, EachFetchStartsAtTheJobsUrlAndCarriesNoCredentials) {
  FakeReleaseHost host;
  const std::string body = pattern(50'000);
  host.add_asset("/a.bin", {body});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  const fs::path part = dir.path() / "a.download";
  write_file(part, body.substr(0, 20'000));
  for (int i = 0; i < 2; ++i) {
    SinkRecord got;
    auto sink = got.sink();
    ASSERT_TRUE(job::resumable_fetch(job, part, 20'000, sink, {}).has_value());
    write_file(part, body.substr(0, 20'000));
  }
  // Both went through the download host's redirect, none straight to a remembered storage link.
  EXPECT_THAT(host.download_requests(), ElementsAre("/a.bin", "/a.bin"));
  EXPECT_EQ(host.storage_requests().size(), 2u);
  EXPECT_EQ(host.refused_credentials(), 0);
  EXPECT_EQ(host.download_credentials(), 0);
  for (const auto& ua : host.user_agents()) EXPECT_EQ(ua, "QuorvaDesktop/0.1.0-alpha.1");
}

TEST(ResumableFetch, AStopKeepsExactlyTheBytesCounted) {
  const std::string body = pattern(3 << 20, 7);
  FakeReleaseHost host;
  host.add_asset("/a.bin", {.body = body, .drip = 1ms, .drip_bytes = 32 * 1024});
  // Stops inside the first buffer, at its edge, past it, and before any byte arrived.
  for (std::uint64_t stop_at : {0ull, 1ull, 40'000ull, (1ull << 20) - 1, (1ull << 20) + 5, 2'500'000ull}) {
    SCOPED_TRACE(stop_at);
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    const fs::path part = dir.path() / "a.download";
    std::stop_source stop;
    std::uint64_t counted = 0;
    job::ProgressSink sink = [&](std::span<const std::uint8_t> chunk, std::uint64_t) {
      counted += chunk.size();
      if (counted >= stop_at) stop.request_stop();
    };
    if (stop_at == 0) stop.request_stop();
    auto r = job::resumable_fetch(job, part, 0, sink, stop.get_token());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->stopped);
    EXPECT_EQ(r->bytes, counted);
    EXPECT_LT(r->bytes, body.size());
    if (stop_at == 0) continue;
    const std::string kept = read_file(part);
    EXPECT_EQ(kept.size(), r->bytes);
    EXPECT_TRUE(kept == body.substr(0, kept.size()));

    // The rest, from exactly there.
    SinkRecord rest;
    auto rest_sink = rest.sink();
    auto resumed = job::resumable_fetch(job, part, r->bytes, rest_sink, {});
    ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
    EXPECT_EQ(rest.restarts, 0);
    EXPECT_EQ(sha256_hex(read_file(part)), sha256_hex(body));
  }
}

}  // namespace
}  // namespace quorva::downloads::testing
