/*
 * Drives job::resumable_fetch directly, without the orchestrator, against fake hosts that answer
 * well, badly or not at all. Each test prepares a part file and a resume offset, runs the fetch
 * with a recording sink, then compares three views of the same transfer: the requests the host
 * saw, what the sink was handed, and what is on disk. The rule behind them is that a part file
 * holds a prefix of the real file whose length the caller knows, so a later resume can go on from
 * exactly there. Failures are held to their class as well, since they must tell a lost connection
 * from a refusal or a full disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "downloads/download_fixture.hpp"
#include "downloads/job.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using Kind = DownloadError::Kind;
using quorva::testing::FakeHub;
using quorva::testing::FakeReleaseHost;
using quorva::testing::TempDir;
using namespace std::chrono_literals;

// Well below the 1 MiB edge that the stop test probes, so a body of this size fits in one write
// buffer and reaches the part file in the write at its end.
constexpr std::size_t kSize = 300'000;

// One row of the table below. An empty string in range_sent stands for a request without a Range
// header, so {from_n, ""} means a resume attempt followed by a second request for the whole file.
// An empty error means the download must finish; an empty error_text accepts whatever text comes
// with the error.
struct FetchCase {
  const char* label;
  FakeReleaseHost::Asset asset;
  // What the part file holds before the fetch (none: no file) and the resume offset asked for.
  std::optional<std::string> part_before;
  std::uint64_t resume = 0;
  // Expected: the Range headers the storage host saw, whether the restart signal came, the result.
  std::vector<std::string> range_sent;
  bool restart = false;
  std::optional<Kind> error;
  std::string error_text;
};

TEST(ResumableFetch, TableOfAnswersAndPartFiles) {
  const std::string body = pattern(kSize);
  const std::uint64_t n = 100'000;
  const std::string prefix = body.substr(0, n);
  FakeReleaseHost::Asset plain{body};
  // Starts from a fresh asset on each call, so one row's misbehaviour can't leak into the next.
  auto with = [&](auto change) {
    FakeReleaseHost::Asset a{body};
    change(a);
    return a;
  };
  const std::string from_n = "bytes=100000-";
  // A restart is expected where a resume ends up taking the whole file: the host ignored the
  // range, the part it sent began elsewhere, or the part file was too short to append to. The last
  // is noticed before asking: with 99,990 bytes on disk and an offset of 100,000, the single
  // request carries no Range. A part file that is too long still resumes at the offset, and its
  // 5,000 extra bytes must not show in the result.
  const FetchCase cases[] = {
      {"fresh 200", plain, std::nullopt, 0, {""}, false, {}, ""},
      {"fresh over a stale part file", plain, std::string("stale bytes"), 0, {""}, false, {}, ""},
      {"resumed 206", plain, prefix, n, {from_n}, false, {}, ""},
      {"range ignored restarts from zero", with([](auto& a) { a.ignore_range = true; }), prefix, n, {from_n}, true,
       {}, ""},
      // A resume answered with another part is asked again for the whole file.
      {"shifted Content-Range asks again from zero", with([](auto& a) { a.range_shift = 7; }), prefix, n,
       {from_n, ""}, true, {}, ""},
      {"shifted back asks again from zero", with([](auto& a) { a.range_shift = -1; }), prefix, n, {from_n, ""}, true,
       {}, ""},
      {"206 without Content-Range asks again from zero", with([](auto& a) { a.omit_content_range = true; }), prefix,
       n, {from_n, ""}, true, {}, ""},
      {"a wrong part twice", with([](auto& a) {
         // partial_unasked makes the second, rangeless request fail in the same way. No restart is
         // expected, as no usable body ever came to replace the bytes the caller has counted.
         a.range_shift = 7;
         a.partial_unasked = true;
       }),
       prefix, n, {from_n, ""}, false, Kind::Network, "unexpected Content-Range"},
      {"a wrong part to a fresh request", with([](auto& a) {
         // With no offset there is nothing to fall back from, so the first wrong part is final and
         // no second request is made.
         a.range_shift = 7;
         a.partial_unasked = true;
       }),
       std::nullopt, 0, {""}, false, Kind::Network, "unexpected Content-Range"},
      {"part file shorter than the offset", plain, prefix.substr(0, n - 10), n, {""}, true, {}, ""},
      {"part file longer than the offset", plain, prefix + std::string(5000, 'x'), n, {from_n}, false, {}, ""},
      {"resumed without Content-Length", with([](auto& a) { a.content_length = false; }), prefix, n, {from_n}, false,
       {}, ""},
      {"fresh without Content-Length", with([](auto& a) { a.content_length = false; }), std::nullopt, 0, {""}, false,
       {}, ""},
      {"resumed body shorter than its Content-Range", with([](auto& a) {
         // Without a Content-Length the body ends cleanly at 300,000 bytes; the shortfall shows
         // just against the 300,010 that Content-Range announces.
         a.content_length = false;
         a.announce_size = kSize + 10;
       }),
       prefix, n, {from_n}, false, Kind::Network, "incomplete body"},
      {"cut body with a length", with([](auto& a) { a.cut_after = 50'000; }), std::nullopt, 0, {""}, false,
       Kind::Network, ""},
      {"cut chunked body", with([](auto& a) {
         // No length was given to compare with, so the missing end of the chunked body is what
         // must turn this into an error and not into a short file taken as complete.
         a.content_length = false;
         a.cut_after = 50'000;
       }),
       std::nullopt, 0, {""}, false, Kind::Network, ""},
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
    // The default stop token can't be stopped, so a result with stopped set would be an error
    // here.
    auto r = job::resumable_fetch(job, part, c.resume, sink, {});
    EXPECT_EQ(host.storage_ranges(), c.range_sent);
    EXPECT_EQ(got.restarts, c.restart ? 1 : 0);
    EXPECT_TRUE(got.restart_before_bytes);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      if (!std::string_view(c.error_text).empty()) {
        EXPECT_EQ(r.error().text(), c.error_text);
      }
      // Both wrong-part rows promise more than an error: the part file keeps its earlier content,
      // or stays absent if there was none, and the sink gets no bytes.
      if (std::string_view(c.error_text) == "unexpected Content-Range") {
        EXPECT_EQ(r.error().failure_class(), types::FailureClass::WrongRange);
        EXPECT_EQ(fs::exists(part), c.part_before.has_value());
        if (c.part_before) {
          EXPECT_EQ(read_file(part), *c.part_before);  // nothing written
        }
        EXPECT_TRUE(got.bytes.empty());
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->stopped);
    EXPECT_EQ(r->bytes, kSize);
    EXPECT_EQ(read_file(part), body);
    // The row's own expectations tell whether the sink should see the tail or the whole body. A
    // resumed 206 hands over 200,000 bytes, from offset 100,000 on; a row whose first request had
    // no Range, or which restarted, hands over all 300,000.
    const bool resumed = !c.range_sent.front().empty() && !c.restart;
    EXPECT_EQ(got.bytes, resumed ? body.substr(n) : body);
    std::vector<std::uint64_t> chunk_totals;
    for (auto t : got.totals)
      if (t != job::kRestartTotal) chunk_totals.push_back(t);
    // The complete length, whether the answer was whole or a range; unknown without any length.
    const std::uint64_t total = (c.asset.content_length || resumed) ? kSize : 0;
    // Each also holds for an empty list, so it is the comparison of got.bytes above that proves
    // chunks arrived at all.
    EXPECT_THAT(chunk_totals, Each(total));
  }
}

// A missing part file is treated unlike a short one. The short one restarts from zero, while here
// the caller counts on 500 bytes in a file that is gone, and the fetch reports the destination as
// unavailable without creating a new file in its place.
TEST(ResumableFetch, ResumingIntoAMissingPartFileCreatesNothing) {
  FakeReleaseHost host;
  host.add_asset("/a.bin", {pattern(1000)});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.target = dir.path() / "a.bin";
  // Must exist before the fetch starts, or the line logged during it would be missed.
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

// The offset is 0, where a successful answer would overwrite a stale part file, as the table above
// shows. The file may therefore be opened for writing only after the status is known to be good,
// or "kept" would be lost to an error page.
TEST(ResumableFetch, FailingStatusesLeaveThePartFileAlone) {
  struct Case {
    int status;
    DownloadError expected;
  } cases[] = {
      // Not found and not allowed keep their kinds and say which they are.
      {401, DownloadError::Unauthorized().with_cause(types::FailureCause::NotAllowed)},
      {403, DownloadError::Unauthorized().with_cause(types::FailureCause::NotAllowed)},
      {404, DownloadError::NotFound().with_cause(types::FailureCause::NotFound)},
      {410, DownloadError::NotFound().with_cause(types::FailureCause::NotFound)},
      {500, DownloadError::Network("status 500").classify(types::FailureClass::ServerFailed)},
      {429, DownloadError::Network("status 429").classify(types::FailureClass::RateLimited)},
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
    // Totals are recorded for restart signals too, so an empty list rules out both a chunk of the
    // error body and a restart.
    EXPECT_TRUE(got.totals.empty());
  }
}

// A resume from the part file's end is answered 416 "bytes */L". When L is the part file's own length (a pause
// that landed after the last byte) the file is whole and kept as it is, finished; an offset past the end is a
// part file that is not this file, and the answer stays a failure.
TEST(ResumableFetch, AResumeAnswered416FinishesOnlyWhenThePartFileEndsWhereTheFileDoes) {
  FakeReleaseHost host;
  TempDir dir;
  const fs::path part = dir.path() / "a.download";
  host.add_asset("/a.bin", {pattern(1000)});
  // Thanks to the generator the 1200-byte file begins with the very 1000 bytes the host serves, so
  // length is what tells the two rounds apart. Offset 1000 equals the file's length and counts as
  // finished, although no body was sent; offset 1200 lies past it and fails, with all 1200 bytes
  // left in place.
  for (const std::size_t kept : {std::size_t{1000}, std::size_t{1200}}) {
    SCOPED_TRACE(kept);
    write_file(part, pattern(kept));
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    SinkRecord got;
    auto sink = got.sink();
    auto r = job::resumable_fetch(job, part, kept, sink, {});
    if (kept == 1000) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->bytes, 1000u);
      EXPECT_FALSE(r->stopped);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DownloadError::Network("status 416").classify(types::FailureClass::NotAvailable));
    }
    EXPECT_EQ(read_file(part), pattern(kept));
    EXPECT_EQ(host.storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
  }
}

// An HTTP date `seconds` from now, as a server writes it.
std::string http_date_in(std::chrono::seconds seconds) {
  // The conversion drops fractions of a second, and time goes on passing until the header is read,
  // so a wait worked out from this date comes out slightly below the seconds asked for. Tests
  // compare it with a window, not with one value.
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + seconds);
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Runs through the hub and its redirect, unlike the table above. Each case checks the error's
// class, text and wait, the log line, the count last reported as synced and the state of the part
// file, because a caller that retries or resumes depends on these agreeing.
TEST(ResumableFetch, EveryFailureNamesItsClass) {
  using types::FailureClass;
  const std::string body = pattern(kSize, 3);
  const std::uint64_t n = 100'000;
  const std::string repo = "owner/repo";
  const std::string file = "model.gguf";
  const std::string resolve = FakeHub::resolve_path(repo, file);
  // What the part file must look like after a failure: as it was before the fetch, cut to the last
  // synced count, or complete. A case that expects no failure is compared with the whole body
  // before this value is looked at.
  enum class Part { untouched, synced, whole };
  struct Case {
    const char* label;
    // Makes the hub or its CDN misbehave; the file is added with `asset` afterwards.
    std::function<void(FakeHub&, FakeReleaseHost::Asset& asset, TestJob& job)> setup;
    std::optional<std::string> part_before;
    std::uint64_t resume = 0;
    // Expected: none is a finished download.
    std::optional<FailureClass> cls;
    std::string display;  // the error's text; empty: any
    // Left empty, they demand that the error carries no wait at all. That includes the 503 case,
    // whose Retry-After of 5 must not be passed on. The dated case allows 290 to 300 seconds,
    // because its date is fixed when the table is built and the time until the answer is read is
    // taken off.
    std::optional<std::uint32_t> wait_min, wait_max;
    Part part = Part::untouched;
    int restarts = 0;
  };
  const auto answer = [&](int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Copies the status and headers: they are parameters of the outer lambda and are gone by the
    // time the case runs its setup.
    return [=](FakeHub& hub, FakeReleaseHost::Asset&, TestJob&) {
      hub.answer(FakeHub::Host::hub, resolve, status, headers);
    };
  };
  const auto trouble = [&](FakeHub::Trouble t) {
    return [=](FakeHub& hub, FakeReleaseHost::Asset&, TestJob&) { hub.trouble(FakeHub::Host::hub, resolve, t); };
  };
  const Case cases[] = {
      {"429 with Retry-After in seconds", answer(429, {{"Retry-After", "120"}}), "kept", 0,
       FailureClass::RateLimited, "network: status 429", 120, 120},
      {"429 with Retry-After as a date", answer(429, {{"Retry-After", http_date_in(std::chrono::seconds(300))}}),
       "kept", 0, FailureClass::RateLimited, "network: status 429", 290, 300},
      {"429 with the hub's RateLimit field", trouble(FakeHub::Trouble::rate_limited), "kept", 0,
       FailureClass::RateLimited, "network: status 429", 187, 187},
      {"503", answer(503, {{"Retry-After", "5"}}), "kept", 0, FailureClass::ServerFailed, "network: status 503"},
      {"500", trouble(FakeHub::Trouble::server_error), "kept", 0, FailureClass::ServerFailed, "network: status 500"},
      {"404", trouble(FakeHub::Trouble::not_found), "kept", 0, FailureClass::NotAvailable, "not found"},
      {"403", answer(403), "kept", 0, FailureClass::NotAvailable, "unauthorized"},
      {"408", answer(408), "kept", 0, FailureClass::ConnectionLost, "network: status 408"},
      {"cut body", [](FakeHub&, FakeReleaseHost::Asset& a, TestJob&) { a.cut_after = 150'000; }, std::nullopt, 0,
       FailureClass::ConnectionLost, "", {}, {}, Part::synced},
      {"cut body of a resume", [](FakeHub&, FakeReleaseHost::Asset& a, TestJob&) { a.cut_after = 50'000; },
       body.substr(0, n), n, FailureClass::ConnectionLost, "", {}, {}, Part::synced},
      {"stall", [](FakeHub&, FakeReleaseHost::Asset& a, TestJob& job) {
         // The stall limit is cut to one second to keep the case short; it takes effect because
         // the job builds its client from endpoints after setup has run.
         a.stall_after = 120'000;
         job.endpoints.stall_time = std::chrono::seconds(1);
       },
       std::nullopt, 0, FailureClass::Stalled, "", {}, {}, Part::synced},
      {"connection refused", [](FakeHub&, FakeReleaseHost::Asset&, TestJob& job) {
         // Replaces the hub's address with a loopback port where no server is expected to listen,
         // so the connection fails before there is any answer.
         job.source = "http://127.0.0.1:1/model.gguf";
       },
       std::nullopt, 0, FailureClass::ConnectionLost, "", {}, {}, Part::untouched},
      {"wrong Content-Range on resume, then right from 0",
       [](FakeHub&, FakeReleaseHost::Asset& a, TestJob&) { a.range_shift = 7; }, body.substr(0, n), n, std::nullopt,
       "", {}, {}, Part::whole, 1},
      {"wrong Content-Range twice", [](FakeHub&, FakeReleaseHost::Asset& a, TestJob&) {
         a.range_shift = 7;
         a.partial_unasked = true;
       },
       body.substr(0, n), n, FailureClass::WrongRange, "network: unexpected Content-Range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHub hub;
    TestJob job;
    job.source = hub.origin(FakeHub::Host::hub) + resolve;
    FakeReleaseHost::Asset asset{body};
    // Runs after the default source is set, so that a case can replace it, and before add_file, so
    // that changes to the asset reach the hub.
    c.setup(hub, asset, job);
    hub.add_file(repo, file, asset);
    TempDir dir;
    const fs::path part = dir.path() / "a.download";
    if (c.part_before) write_file(part, *c.part_before);
    SinkRecord got;
    auto sink = got.sink();
    job::FetchControl control;
    std::optional<std::uint64_t> synced;
    bool synced_bytes_on_disk = true;
    // Reads the file back at the moment of the report: a count is valid only if that many bytes
    // are already in the part file and match the body. The flag is combined with its old value, so
    // one early wrong report is not covered up by later right ones.
    control.sync.on_synced = [&](std::uint64_t bytes) {
      synced = bytes;
      const std::string on_disk = read_file(part);
      synced_bytes_on_disk = synced_bytes_on_disk && on_disk.size() >= bytes &&
                             on_disk.compare(0, bytes, body, 0, bytes) == 0;
    };
    quorva::testing::LogCapture logs;
    auto r = job::resumable_fetch(job, part, c.resume, sink, {}, control);
    EXPECT_EQ(got.restarts, c.restarts);
    EXPECT_TRUE(synced_bytes_on_disk);
    if (!c.cls) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(read_file(part), body);
      // The last report must cover the whole file, not just the buffers written before the end.
      EXPECT_EQ(synced, kSize);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto& e = r.error();
    EXPECT_EQ(e.failure_class(), *c.cls) << e.display();
    if (!c.display.empty()) {
      EXPECT_EQ(e.display(), c.display);
    }
    if (c.wait_min) {
      ASSERT_TRUE(e.retry_after_secs().has_value());
      EXPECT_GE(*e.retry_after_secs(), *c.wait_min);
      EXPECT_LE(*e.retry_after_secs(), *c.wait_max);
    } else {
      EXPECT_EQ(e.retry_after_secs(), std::nullopt);
    }
    // The transfer's own line says why, and no text carries the storage link's signature.
    ASSERT_EQ(logs.count("transfer failed"), 1u);
    EXPECT_EQ(logs.field_of("transfer failed", "failure_class"), std::string(types::name(*c.cls)));
    EXPECT_EQ(logs.field_of("transfer failed", "error"), e.display());
    EXPECT_EQ(logs.field_of("transfer failed", "retry_after_secs"),
              e.retry_after_secs() ? std::optional(std::to_string(*e.retry_after_secs())) : std::nullopt);
    // The signature in a storage link grants access to the file, so it must not reach a text that
    // is logged or shown to the user.
    EXPECT_EQ(e.display().find("sig="), std::string::npos);
    switch (c.part) {
      case Part::untouched:
        EXPECT_EQ(fs::exists(part), c.part_before.has_value());
        if (c.part_before) {
          EXPECT_EQ(read_file(part), *c.part_before);
        }
        EXPECT_EQ(synced, std::nullopt);
        break;
      case Part::synced: {
        // Exactly the bytes the fetch reported synced, all of them the file's own.
        ASSERT_TRUE(synced.has_value());
        // Some progress beyond the offset must have been saved. For the resume from 100,000 the
        // count has to lie strictly between 100,000 and 300,000.
        EXPECT_GT(*synced, c.resume);
        EXPECT_LT(*synced, kSize);
        const std::string kept = read_file(part);
        // Equal sizes mean that no bytes lie beyond the reported count, so a caller can resume
        // from that number without measuring the file.
        EXPECT_EQ(kept.size(), *synced);
        EXPECT_TRUE(kept == body.substr(0, kept.size()));
        break;
      }
      case Part::whole: EXPECT_EQ(read_file(part), body); break;
    }
  }
}

// What reached the part file before the disk filled is kept for a resume: cut there, synced and reported,
// whether the write that failed was a full buffer's in the body or the last one's at its end.
TEST(ResumableFetch, AFullDiskIsDiskFullAndKeepsWhatWasWritten) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Both bodies exceed the 65,536 bytes the file system offers. The 300,000 fit in one buffer, so
  // the disk is first touched by the write at the end; 3 MiB fill the buffer on the way, and the
  // failure comes while data is still arriving.
  for (const Case c : {Case{"the end's write fails", kSize}, Case{"a write in the body fails", 3 * 1024 * 1024}}) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.size);
    FakeReleaseHost host;
    host.add_asset("/a.bin", {body});
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    // The part file on a file system far smaller than the file: a tmpfs of 64 KiB mounted on the folder in a
    // mount namespace of the fetching thread alone (a link to /dev/full is no part file of the program's).
    const fs::path part = dir.path() / "a.download";
    std::optional<std::expected<job::Fetched, DownloadError>> result;
    std::optional<std::uint64_t> synced;
    std::string on_disk;
    std::string skipped;
    std::thread([&] {
      // The order matters. The thread first gets its own mount namespace, then marks all mounts
      // private so that nothing done here spreads to the rest of the system, and only then covers
      // the folder with the small tmpfs. These calls need privileges that a test run may not have.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
        skipped = std::strerror(errno);
        return;
      }
      SinkRecord got;
      auto sink = got.sink();
      job::FetchControl control;
      control.sync.on_synced = [&](std::uint64_t bytes) { synced = bytes; };
      result.emplace(job::resumable_fetch(job, part, 0, sink, {}, control));
      on_disk = read_file(part);  // before the tmpfs goes with the thread's namespace
    }).join();
    // An empty result means the mounts could not be set up, not that the fetch failed. The skip
    // leaves the whole test, so the second size is not tried either.
    if (!result) GTEST_SKIP() << "needs a private tmpfs mount: " << skipped;
    const auto& r = *result;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Io);
    EXPECT_EQ(r.error().failure_class(), types::FailureClass::DiskFull);
    EXPECT_EQ(r.error().display(), "io: " + std::string(std::strerror(ENOSPC)));
    ASSERT_TRUE(synced.has_value()) << "the bytes written were never synced";
    EXPECT_GT(*synced, 0u);
    // The write that failed may have stored part of its data. The count reported must match what
    // is really on disk, not the size of the buffer that was handed over.
    EXPECT_EQ(*synced, on_disk.size());
    EXPECT_TRUE(on_disk == body.substr(0, on_disk.size()));
  }
}

// The host sends 20,000 of 200,000 bytes and then goes quiet with the connection open, so nothing
// but the client's own limit can end the fetch early.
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
  EXPECT_EQ(r.error().failure_class(), types::FailureClass::Stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the host's own give-up
  // The sink has seen all bytes that arrived although they are far fewer than a full buffer:
  // progress is reported on arrival, not when data is written to disk.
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
  // Closes the chain, and /a.bin itself adds one more redirect to storage. From /hop3 there are
  // nine hops, /hop3 to /hop11, plus that one: ten, which is allowed. From /hop2 there are ten
  // plus one: eleven, which must fail.
  tls.set_redirect("/hop11", tls.base_url() + "/a.bin");
  // These two targets leave https. The cases that reach them expect a network error and an empty
  // sink, even when plain http to loopback is allowed for the job.
  tls.set_redirect("/to-http", "http://127.0.0.1:1/a.bin");
  tls.set_redirect("/to-file", "file:///etc/hostname");

  Endpoints https_only;
  // The fake host signs with its own authority, so the client is given that authority's file to
  // verify the connection against.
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
    // The fetch has just completed the file, so it is cut back to its first 20,000 bytes to give
    // the second round the same start as the first.
    write_file(part, body.substr(0, 20'000));
  }
  // Both went through the download host's redirect, none straight to a remembered storage link.
  EXPECT_THAT(host.download_requests(), ElementsAre("/a.bin", "/a.bin"));
  // Two storage requests for two fetches also show that neither resume had to be asked for again.
  EXPECT_EQ(host.storage_requests().size(), 2u);
  EXPECT_EQ(host.refused_credentials(), 0);
  EXPECT_EQ(host.download_credentials(), 0);
  for (const auto& ua : host.user_agents()) EXPECT_EQ(ua, "QuorvaDesktop/0.1.0-alpha.1");
}

TEST(ResumableFetch, AStopKeepsExactlyTheBytesCounted) {
  const std::string body = pattern(3 << 20, 7);
  FakeReleaseHost host;
  // Sends the 3 MiB in 96 pieces of 32 KiB with a pause between them, so that a stop requested
  // from the sink takes effect long before the body ends.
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
      // The chunk is counted before the stop is requested, so the chunk that crosses the mark
      // belongs to the result as a whole. With stop_at at 1, the count is the full size of the
      // first chunk, not 1.
      counted += chunk.size();
      if (counted >= stop_at) stop.request_stop();
    };
    // Covers a token that is already stopped when the fetch begins; the sink must stay uncalled or
    // at least the result must equal what it counted.
    if (stop_at == 0) stop.request_stop();
    auto r = job::resumable_fetch(job, part, 0, sink, stop.get_token());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A stop is a normal result and not an error, which is how the caller tells a pause from a
    // failure.
    ASSERT_TRUE(r->stopped);
    EXPECT_EQ(r->bytes, counted);
    EXPECT_LT(r->bytes, body.size());
    // With no bytes counted there is no prefix to compare and nothing to resume, so the file is
    // left out of the check.
    if (stop_at == 0) continue;
    const std::string kept = read_file(part);
    EXPECT_EQ(kept.size(), r->bytes);
    EXPECT_TRUE(kept == body.substr(0, kept.size()));

    // The rest, from exactly there.
    SinkRecord rest;
    auto rest_sink = rest.sink();
    auto resumed = job::resumable_fetch(job, part, r->bytes, rest_sink, {});
    ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
    // No restart means the kept length was accepted as the offset and the rest was appended. The
    // digest then proves that the seam between both parts has neither a gap nor an overlap.
    EXPECT_EQ(rest.restarts, 0);
    EXPECT_EQ(sha256_hex(read_file(part)), sha256_hex(body));
  }
}

}  // namespace
}  // namespace quorva::downloads::testing
