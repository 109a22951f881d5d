/*
 * Runs download jobs from start to finish through run_job_with_context and checks what the runs
 * leave behind: the outcome or error, the order of events, the byte counter, the part file and the
 * target. A test fills in a job, puts a part file on disk if the job is to resume, usually hands
 * over an Events callback, and reads the recording after the run has returned. The bytes come
 * either from a fetch overridden here, which needs no server, or from a FakeReleaseHost. Callbacks
 * and clocks point at the test's own locals, so those must outlive the run.
 */
#include "downloads/orchestrator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "downloads/download_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

using namespace std::chrono_literals;
using quorva::testing::FakeReleaseHost;
using quorva::testing::LogCapture;
using quorva::testing::TempDir;
using types::JobEvent;
using types::JobState;
using types::RunOutcome;
namespace ev = types::event;
using TimePoint = std::chrono::steady_clock::time_point;

// Every event of a run, from whichever thread it came.
struct Events {
  // Guards all, which the callback may fill from a worker thread. The methods below take it
  // themselves; a test that reads all directly may do so only once the run has returned.
  std::mutex mutex;
  std::vector<JobEvent> all;
  types::JobEventCallback callback() {
    // The callback holds a pointer to this object, so Events has to stay in place and alive until
    // the run can send nothing more.
    return [this](JobEvent e) {
      std::lock_guard lock(mutex);
      all.push_back(std::move(e));
    };
  }
  // Keeps the order of arrival and drops the other kinds, so back() is the last state the run
  // announced, even when other events came after it.
  std::vector<JobState> states() {
    std::lock_guard lock(mutex);
    std::vector<JobState> out;
    for (auto& e : all)
      if (auto* s = std::get_if<ev::State>(&e)) out.push_back(s->state);
    return out;
  }
  // Holds the reports of both stages, downloading and verifying; a test tells them apart by the
  // stage field.
  std::vector<ev::Progress> progress() {
    std::lock_guard lock(mutex);
    std::vector<ev::Progress> out;
    for (auto& e : all)
      if (auto* p = std::get_if<ev::Progress>(&e)) out.push_back(*p);
    return out;
  }
  // The kinds in order: S(tate) P(rogress) W(rite failure) R(estart).
  std::string kinds() {
    std::lock_guard lock(mutex);
    std::string out;
    // The letter is picked by the event's position in the variant: index 0 gives S, index 3 gives
    // R. Adding or reordering alternatives of JobEvent means changing this literal too, or the
    // expected strings below compare the wrong kinds.
    for (auto& e : all) out.push_back("SPWR"[e.index()]);
    return out;
  }
};

// A clock the test moves.
struct ManualClock {
  // Starts at the clock's epoch, the same point from which ScriptedJob counts its steps, so a
  // step's time is also the time elapsed since the run began.
  TimePoint now{};
  orchestrator::Clock clock() {
    // Reads now at each call instead of copying it, so a change made in the middle of a run is
    // seen by the runner's next reading.
    return [this] { return now; };
  }
};

// A job whose fetch replays a script of (time, chunk size, total) steps into the runner's sink.
struct ScriptedJob : TestJob {
  // The time is absolute, counted from the epoch, and not a delay: a step at 250 ms after one at
  // 100 ms comes 150 ms later. A total of 0 stands for an unknown size, and job::kRestartTotal
  // turns the step into a restart.
  struct Step {
    std::chrono::milliseconds at;
    std::size_t bytes;
    std::uint64_t total;
  };
  std::vector<Step> script;
  // Must point at the clock that is also given to the run, and be set before the fetch starts,
  // since each step writes through it.
  ManualClock* clock = nullptr;
  // Mutable because fetch_bytes is const. It stays empty until the fetch is entered, then holds
  // the offset the runner asked for.
  mutable std::optional<std::uint64_t> seen_offset;

  boost::asio::awaitable<std::expected<job::Fetched, DownloadError>> fetch_bytes(
      fs::path part, std::uint64_t offset, job::ProgressSink& sink, std::stop_token, job::FetchControl&) const override {
    seen_offset = offset;
    std::string bytes;
    std::uint64_t count = offset;
    for (const auto& s : script) {
      // The clock moves before the sink is called, so the runner judges this chunk by this step's
      // time and not by the previous one.
      clock->now = TimePoint{} + s.at;
      // A restart travels through the sink as an empty span with the special total. The count
      // falls back to 0: a resume at 4000 followed by chunks of 300, 0 and 50 bytes ends at 350,
      // not 4350.
      if (s.total == job::kRestartTotal) {
        sink({}, s.total);
        count = 0;
        continue;
      }
      const std::string chunk(s.bytes, 'x');
      bytes += chunk;
      // The span points into chunk, which dies at the end of this round, so the bytes can be used
      // only during the call.
      sink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()),
           s.total);
      count += s.bytes;
    }
    // The part file has to exist before the fetch returns, because the runner goes on to verify it
    // and rename it to the target.
    write_file(part, bytes);
    // Returns the count and not the size of bytes, since on a resume the count includes the offset
    // it started from.
    co_return job::Fetched{count, false};
  }
};

// The extension passed in may itself contain a dot: model.gguf loses .gguf and gains .gguf.part.
// Of two extensions only the last goes, and a name without one has the new one appended.
TEST(JobRunner, PartPathReplacesTheLastExtension) {
  EXPECT_EQ(orchestrator::part_path_for("/m/model.gguf", "gguf.part"), fs::path("/m/model.gguf.part"));
  EXPECT_EQ(orchestrator::part_path_for("/m/a.tar.gz", "download"), fs::path("/m/a.tar.download"));
  EXPECT_EQ(orchestrator::part_path_for("/m/README", "download"), fs::path("/m/README.download"));
  EXPECT_EQ(orchestrator::part_path_for("plain.bin", "download"), fs::path("plain.download"));
}

TEST(JobRunner, ThrottlesProgressAndSmoothsTheRate) {
  TempDir dir;
  ManualClock clock;
  ScriptedJob job;
  job.clock = &clock;
  job.target = dir.path() / "f.bin";
  job.script = {
      {100ms, 100, 1000},  // within 200 ms of the start: swallowed
      {250ms, 100, 1000},  // 200 bytes in 0.25 s: 800 B/s, the first rate as it is
      {300ms, 100, 1000},  // swallowed
      {750ms, 200, 1000},  // 300 bytes in 0.5 s: 600; 600*0.4 + 800*0.6 = 720
      {750ms, 500, 1000},  // reaches the total with no time passed: reported, without a rate
  };
  Events events;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto r = run(orchestrator::run_job_with_context(job, 0, counter, events.callback(), {}, clock.clock()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->completed());
  // Two states open the run, the second, fourth and fifth steps report, then Verifying comes with
  // a progress report of its own before Completed.
  EXPECT_EQ(events.kinds(), "SSPPPSPS");
  EXPECT_THAT(events.states(), ::testing::ElementsAre(JobState::Started, JobState::Downloading,
                                                      JobState::Verifying, JobState::Completed));
  const auto p = events.progress();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (ev::Progress{200, 1000, "downloading", 800}));
  EXPECT_EQ(p[1], (ev::Progress{500, 1000, "downloading", 720}));
  EXPECT_EQ(p[2], (ev::Progress{1000, 1000, "downloading", std::nullopt}));
  EXPECT_EQ(p[3], (ev::Progress{1000, 1000, "verifying", std::nullopt}));
  // Swallowed chunks still count: 100 + 100 + 100 + 200 + 500 = 1000. The throttle holds back
  // reports, not the counter.
  EXPECT_EQ(counter->load(), 1000u);
  EXPECT_EQ(read_file(job.target).size(), 1000u);
}

TEST(JobRunner, UnknownTotalsAndRestartsAreReportedAsTheyAre) {
  TempDir dir;
  ManualClock clock;
  ScriptedJob job;
  job.clock = &clock;
  job.target = dir.path() / "f.bin";
  // Asks for a report before the first chunk. It is the P ahead of the R below, and it still shows
  // the resume offset of 4000.
  job.settings.emit_initial_progress = true;
  job.script = {
      {0ms, 0, job::kRestartTotal},  // the server ignored the range
      {100ms, 300, 0},              // no size: swallowed within 200 ms
      {150ms, 0, 0},                // an empty chunk is an ordinary one
      {190ms, 50, 0},
  };
  Events events;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto r = run(orchestrator::run_job_with_context(job, 4000, counter, events.callback(), {}, clock.clock()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*job.seen_offset, 4000u);
  // None of the three chunks adds a P: the last arrives at 190 ms, inside the first 200 ms, and an
  // unknown total can't be reached early.
  EXPECT_EQ(events.kinds(), "SSPRSPS");
  const auto p = events.progress();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (ev::Progress{4000, 0, "downloading", std::nullopt}));
  EXPECT_EQ(p[1], (ev::Progress{350, 0, "verifying", std::nullopt}));  // counted from 0 after the restart
  EXPECT_EQ(counter->load(), 350u);
}

// A digest matches whatever the case of its letters, but its length must be exact: a digest
// missing its first character or carrying one more is a mismatch and not a partial match.
TEST(JobRunner, DigestChecks) {
  const std::string body = pattern(70'000, 3);
  const std::string digest = sha256_hex(body);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* label;
    std::string expected;
    bool ok;
  } cases[] = {
      {"lower case", digest, true},
      {"upper case", upper, true},
      {"wrong digest", sha256_hex("other"), false},
      {"one character short", digest.substr(1), false},
      {"one character long", digest + "0", false},
  };
  FakeReleaseHost host;
  host.add_asset("/a.bin", {body});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case, so the target of a passing case can't be found by the failing
    // ones after it.
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    job.target = dir.path() / "runner.tar.gz";
    job.settings.hash_while_streaming = true;
    job.digest = c.expected;
    Events events;
    auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, events.callback()));
    // Only .gz is replaced, hence runner.tar.download. It is gone either way: renamed to the
    // target on success, removed on a mismatch so that bad bytes can't be resumed.
    EXPECT_FALSE(fs::exists(dir.path() / "runner.tar.download"));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(read_file(job.target), body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DownloadError::ChecksumMismatch());
      EXPECT_FALSE(fs::exists(job.target));
      EXPECT_EQ(events.states().back(), JobState::Failed);
    }
  }
}

// The digest is left unset. The run has already announced Downloading when it notices, so Failed
// comes third, yet the host must not have seen a single download request.
TEST(JobRunner, AHashingJobWithoutADigestFailsBeforeAnyRequest) {
  FakeReleaseHost host;
  host.add_asset("/a.bin", {pattern(1000)});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.target = dir.path() / "a.bin";
  job.settings.hash_while_streaming = true;
  Events events;
  auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, events.callback()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DownloadError::VerificationFailed("no expected digest"));
  EXPECT_EQ(r.error().display(), "verification failed: no expected digest");
  EXPECT_TRUE(host.download_requests().empty());
  EXPECT_THAT(events.states(),
              ::testing::ElementsAre(JobState::Started, JobState::Downloading, JobState::Failed));
}

// The digest covers the whole file while a resume fetches only the rest, so the first 80,000 bytes
// have to be hashed from disk before the new ones are added.
TEST(JobRunner, ResumedHashingJobsHashWhatIsOnDisk) {
  const std::string body = pattern(200'000, 9);
  const std::uint64_t n = 80'000;
  struct Case {
    const char* label;
    FakeReleaseHost::Asset asset;
    std::string part_before;
    bool ok;
    // The number of R events expected. The corrupted prefix expects 0: it has the right length, so
    // nothing shows until the digest is compared at the end.
    int restarts;
  } cases[] = {
      {"the prefix on disk is hashed first", {body}, body.substr(0, n), true, 0},
      {"a restart resets the hash", {.body = body, .ignore_range = true}, body.substr(0, n), true, 1},
      // Told as any job's restart is, so the window hears the file starts again.
      {"a part file shorter than the offset starts over", {body}, body.substr(0, n / 2), true, 1},
      {"a corrupted prefix is caught", {body}, std::string(n, 'z'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    host.add_asset("/a.bin", c.asset);
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    job.target = dir.path() / "w.safetensors";
    job.settings.hash_while_streaming = true;
    job.digest = sha256_hex(body);
    write_file(dir.path() / "w.download", c.part_before);
    Events events;
    // The offset is 80,000 in all the cases, also where the part file holds just 40,000 bytes.
    // Continuing there would leave a gap, so that run starts over.
    auto r = run(orchestrator::run_job_with_context(job, n, nullptr, events.callback()));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().display());
    if (c.ok) {
      EXPECT_EQ(sha256_hex(read_file(job.target)), sha256_hex(body));
    }
    const auto kinds = events.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'R'), c.restarts);
  }
}

TEST(JobRunner, ResumedJobWithoutHashingCountsFromTheOffset) {
  const std::string body = pattern(100'000, 4);
  FakeReleaseHost host;
  host.add_asset("/a.bin", {body});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.target = dir.path() / "m.gguf";
  // Replaces the whole extension of m.gguf, so the part file is m.gguf.part; the file written
  // below must carry exactly that name to be resumed.
  job.extension = "gguf.part";
  write_file(dir.path() / "m.gguf.part", body.substr(0, 30'000));
  Events events;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto r = run(orchestrator::run_job_with_context(job, 30'000, counter, events.callback()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(read_file(job.target), body);
  // The counter started at 0 and 70,000 bytes were left to fetch, so ending at 100,000 shows that
  // the runner put the offset into it.
  EXPECT_EQ(counter->load(), body.size());
  EXPECT_EQ(events.progress().back(), (ev::Progress{body.size(), body.size(), "verifying", std::nullopt}));
}

// What each failing step leaves: the error, the events, the part file and the log line.
TEST(JobRunner, FailuresPerStep) {
  FakeReleaseHost host;
  const std::string body = pattern(20'000, 5);
  host.add_asset("/a.bin", {body});
  struct Case {
    const char* label;
    // Runs after the defaults are set and the old part file is written, so a case can override any
    // of them.
    std::function<void(TestJob&, const fs::path& dir)> setup;
    DownloadError error;
    std::string kinds;
    bool part_kept;
    // True for the finalize case alone: that step comes after the rename, and its failure leaves
    // the renamed file in place.
    bool target_present;
    std::string log;
  };
  const Case cases[] = {
      {"pre-flight", [](TestJob& j, const fs::path&) { j.pre_flight_error = DownloadError::InsufficientDiskSpace(); },
       DownloadError::InsufficientDiskSpace(), "SS", true, false, "pre-flight failed"},
      {"folder creation",
       [](TestJob& j, const fs::path& d) {
         // A regular file stands where a parent folder would go, so creating the sub folder must
         // fail. Pre-flight is skipped to let the run get as far as that step.
         write_file(d / "file", "x");
         j.target = d / "file" / "sub" / "a.bin";
         j.skip_pre_flight = true;
       },
       DownloadError::DestinationUnavailable(), "SSS", true, false, "create_dir_all failed before download"},
      {"fetch", [&](TestJob& j, const fs::path&) { j.source = host.base_url() + "/missing"; },
       DownloadError::NotFound().with_cause(types::FailureCause::NotFound), "SSS", false, false, ""},
      {"verify", [](TestJob& j, const fs::path&) { j.verify_error = DownloadError::InvalidInput(); },
       DownloadError::InvalidInput(), "SSPSPS", false, false, ""},
      {"finalize", [](TestJob& j, const fs::path&) { j.finalize_error = DownloadError::Io("sidecar"); },
       DownloadError::Io("sidecar"), "SSPSPS", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    job.target = dir.path() / "a.bin";
    // Left over from an earlier run. It shows which failures clean up: one in pre-flight leaves it
    // alone, while one in the fetch or in verification leaves no part file. In the folder case the
    // target has moved, so this is not that job's part file.
    write_file(dir.path() / "a.download", "old");
    c.setup(job, dir.path());
    LogCapture logs;
    Events events;
    // A clock that stands still: a slow transfer adds no interim progress to the kinds compared below.
    ManualClock clock;
    auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, events.callback(), {}, clock.clock()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // The strings show how far a run came: SS is Started and Failed, SSS has Downloading between
    // them, and SSPSPS went through a full download and Verifying before it failed.
    EXPECT_EQ(events.kinds(), c.kinds);
    EXPECT_EQ(events.states().back(), JobState::Failed);
    EXPECT_EQ(fs::exists(dir.path() / "a.download"), c.part_kept);
    EXPECT_EQ(fs::exists(dir.path() / "a.bin"), c.target_present);
    if (!c.log.empty()) {
      ASSERT_EQ(logs.count(c.log), 1u);
      EXPECT_EQ(logs.with_message(c.log)[0].level, diagnostics::log::Level::warn);
    }
  }
}

TEST(JobRunner, AFailedRenameIsClassifiedBeforeFailedAndKeepsThePartFile) {
  FakeReleaseHost host;
  host.add_asset("/a.bin", {pattern(5000)});
  // The target is a directory that is not empty: the rename fails with an unclassified error.
  {
    TempDir dir;
    const fs::path folder = dir.path() / "OneDrive";
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    job.target = folder / "a.bin";
    // Creates the folder itself as well, which the part file beside the target needs.
    fs::create_directories(job.target / "inside");
    LogCapture logs;
    Events events;
    auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, events.callback()));
    ASSERT_FALSE(r.has_value());
    const std::string tip =
        "Tip: cloud-sync folders sometimes block large file writes; consider a local folder instead.";
    EXPECT_EQ(r.error(), DownloadError::WriteFailed(tip, types::WriteFailureClass::Unknown));
    // The classification must come right before Failed, so that whoever shows the failure already
    // knows its cause.
    EXPECT_EQ(events.kinds().substr(events.kinds().size() - 2), "WS");
    // The event carries the same tip and class as the returned error. Reading all without the lock
    // is fine here because the run is over.
    EXPECT_EQ(std::get<ev::WriteFailureClassified>(events.all[events.all.size() - 2]),
              (ev::WriteFailureClassified{tip, types::WriteFailureClass::Unknown}));
    // All 5000 bytes survive: the download itself was good, so a failed rename must not throw it
    // away.
    EXPECT_EQ(read_file(folder / "a.download"), pattern(5000));
    ASSERT_EQ(logs.count("rename failed after download"), 1u);
    const auto& rec = logs.with_message("rename failed after download")[0];
    EXPECT_THAT(rec.fields, ::testing::Contains(std::pair<std::string, std::string>("kind", "Unknown")));
  }
  // The part file vanished before the rename (an antivirus took it).
  {
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    job.target = dir.path() / "a.bin";
    // Verification is the last step before the rename, so removing the part file here makes the
    // rename fail for want of its source.
    job.on_verify = [](const fs::path& part) { fs::remove(part); };
    Events events;
    auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, events.callback()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().write_class(), types::WriteFailureClass::SourceGone);
    EXPECT_EQ(r.error().display(), "write failed (SourceGone)");
    EXPECT_EQ(r.error().hint(), "File possibly removed by antivirus — check your AV quarantine.");
  }
}

TEST(JobRunner, ASecondRunOnTheSamePartFileIsRefused) {
  TempDir dir;
  // The first run's fetch waits until the test lets it go.
  struct HeldJob : TestJob {
    std::shared_future<void> release;
    std::promise<void>* entered = nullptr;
    boost::asio::awaitable<std::expected<job::Fetched, DownloadError>> fetch_bytes(
        fs::path part, std::uint64_t, job::ProgressSink&, std::stop_token, job::FetchControl&) const override {
      write_file(part, "first");
      // Signalled after the part file is written, so when the test goes on, the first run surely
      // owns the path and its content can be checked.
      entered->set_value();
      // Blocks the thread that runs the coroutine, which is why the first run gets a thread of its
      // own below.
      release.wait();
      co_return job::Fetched{5, false};
    }
  };
  std::promise<void> entered;
  std::promise<void> release;
  HeldJob first;
  first.target = dir.path() / "a.bin";
  first.entered = &entered;
  first.release = release.get_future().share();
  std::thread runner([&] { EXPECT_TRUE(run(orchestrator::run_job_with_context(first, 0, nullptr, {})).has_value()); });
  entered.get_future().wait();

  FakeReleaseHost host;
  host.add_asset("/a.bin", {pattern(100)});
  TestJob second;
  second.source = host.base_url() + "/a.bin";
  second.target = dir.path() / "a.bin";
  Events events;
  auto r = run(orchestrator::run_job_with_context(second, 0, nullptr, events.callback()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DownloadError::Io("another download is writing this file"));
  // The refusal comes before the second run touches the file or the network; otherwise two writers
  // would mix their bytes in one part file.
  EXPECT_EQ(read_file(dir.path() / "a.download"), "first");
  EXPECT_TRUE(host.download_requests().empty());
  release.set_value();
  runner.join();
  EXPECT_EQ(read_file(dir.path() / "a.bin"), "first");

  // Once the first run is over, the path is free again.
  auto again = run(orchestrator::run_job_with_context(second, 0, nullptr, {}));
  EXPECT_TRUE(again.has_value());
}

TEST(JobRunner, StopBeforeTheFetchEndsAtTheResumeOffset) {
  TempDir dir;
  FakeReleaseHost host;
  host.add_asset("/a.bin", {pattern(100)});
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.target = dir.path() / "a.bin";
  std::stop_source stop;
  // Requested before the run starts, so the runner finds the stop already set when it first looks.
  stop.request_stop();
  Events events;
  auto r = run(orchestrator::run_job_with_context(job, 42, nullptr, events.callback(), stop.get_token()));
  ASSERT_TRUE(r.has_value());
  // A stop is an outcome and not an error. It gives back the offset it was given, 42, although no
  // such part file exists here.
  EXPECT_EQ(*r, RunOutcome::stopped(42));
  // Started and nothing else: neither Downloading nor Failed follows.
  EXPECT_EQ(events.kinds(), "S");
  EXPECT_TRUE(host.download_requests().empty());
}

TEST(JobRunner, StoppedMidwayAndResumedTheFileMatchesItsDigest) {
  const std::string body = pattern(4 << 20, 11);
  FakeReleaseHost host;
  host.add_asset("/a.bin", {.body = body, .drip = 1ms, .drip_bytes = 64 * 1024});
  // The three stops fall before the first 1 MiB checkpoint, just past it, and between the second
  // and the third.
  for (std::uint64_t stop_at : {10'000ull, (1ull << 20) + 1, 3'000'000ull}) {
    SCOPED_TRACE(stop_at);
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/a.bin";
    job.target = dir.path() / "sd.zip";
    job.settings.hash_while_streaming = true;
    job.digest = sha256_hex(body);
    // Every chunk reports, so the callback sees each count.
    ManualClock clock;
    // Each reading jumps a whole second, well over the 200 ms throttle, so no report is swallowed.
    auto tick = [&clock] { return clock.now += 1s; };
    std::stop_source stop;
    Events events;
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto record = events.callback();
    types::JobEventCallback on_event = [&](JobEvent e) {
      // p points into e, so the check has to come before e is moved into the recorder.
      if (auto* p = std::get_if<ev::Progress>(&e); p && p->downloaded >= stop_at) stop.request_stop();
      record(std::move(e));
    };
    // Checkpoints every MiB; each synced count is on disk, in the file's own bytes, when it is reported.
    std::vector<std::uint64_t> synced;
    bool synced_on_disk = true;
    job::SyncPolicy sync;
    sync.checkpoint_bytes = 1 << 20;
    sync.on_synced = [&](std::uint64_t bytes) {
      synced.push_back(bytes);
      // Reading the file back shows that the bytes have left the writer's own buffer. A file
      // shorter than the reported count fails the comparison as well.
      const std::string on_disk = read_file(dir.path() / "sd.download");
      synced_on_disk = synced_on_disk && on_disk.compare(0, bytes, body, 0, bytes) == 0;
    };
    auto r = run(orchestrator::run_job_with_context(job, 0, counter, on_event, stop.get_token(), tick, sync));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_FALSE(r->completed());
    // The run decides where it ends, and stop_at only names the count that triggers the request,
    // so the checks below rest on this value.
    const std::uint64_t kept = *r->stopped_at;
    EXPECT_TRUE(synced_on_disk);
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), kept);  // the stop's own sync
    EXPECT_TRUE(std::is_sorted(synced.begin(), synced.end()));
    // One sync for each whole MiB plus the one made by the stop: a run kept at 3,014,656 bytes
    // passed 2 whole MiB and so synced 3 times.
    EXPECT_EQ(synced.size(), kept / (1 << 20) + 1);
    EXPECT_EQ(fs::file_size(dir.path() / "sd.download"), kept);
    EXPECT_EQ(counter->load(), kept);
    EXPECT_EQ(events.states().back(), JobState::Downloading);  // nothing after the stop
    EXPECT_TRUE(read_file(dir.path() / "sd.download") == body.substr(0, kept));

    // Resumes with the same job. The digest is that of the whole body, so it passes only if the
    // kept prefix and the rest join without a gap or an overlap.
    auto resumed = run(orchestrator::run_job_with_context(job, kept, nullptr, {}));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
    EXPECT_TRUE(resumed->completed());
    EXPECT_EQ(sha256_hex(read_file(job.target)), sha256_hex(body));
  }
}

TEST(JobRunner, ASlowDownloadIsCheckpointedOnceItsIntervalPassesWithoutAWholeBuffer) {
  // About 20 kB/s, far from filling a 1 MiB buffer; the interval passes many times before that would.
  const std::string body = pattern(300'000, 17);
  FakeReleaseHost host;
  host.add_asset("/slow.bin", {.body = body, .stall_after = 120'000, .drip = 100ms, .drip_bytes = 2'000});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/slow.bin";
  job.target = dir.path() / "slow.bin";
  const fs::path part = dir.path() / "slow.download";

  std::mutex mutex;
  std::vector<std::uint64_t> synced;
  bool synced_on_disk = true;
  std::stop_source stop;
  job::SyncPolicy sync;
  // At 2,000 bytes every 100 ms, about 6,000 bytes arrive in one interval. The body of 300,000
  // bytes can't fill 1 MiB at all, so a checkpoint with bytes has to come from the interval.
  sync.checkpoint_interval = 300ms;
  sync.on_synced = [&](std::uint64_t bytes) {
    const std::string on_disk = read_file(part);
    std::lock_guard lock(mutex);
    synced.push_back(bytes);
    // The file may already be longer than the reported count; what matters is that at least that
    // many bytes are there and match the body.
    synced_on_disk = synced_on_disk && on_disk.size() >= bytes && on_disk.compare(0, bytes, body, 0, bytes) == 0;
    // The second checkpoint with bytes: a kill would find at least that much.
    if (bytes > 0 && synced.size() >= 2) stop.request_stop();
  };
  auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, {}, stop.get_token(), {}, sync));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_FALSE(r->completed());
  std::uint64_t checkpoint = 0;
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(synced.size(), 2u);
    EXPECT_TRUE(synced_on_disk);
    EXPECT_TRUE(std::is_sorted(synced.begin(), synced.end()));
    // The stop is asked for from inside a sync and then adds one of its own at the end, so the
    // last entry but one is an ordinary checkpoint.
    checkpoint = synced[synced.size() - 2];  // a checkpoint's count, not the stop's own sync
  }
  EXPECT_GT(checkpoint, 0u);
  EXPECT_LT(checkpoint, std::uint64_t{1} << 20);

  // As after a kill: the next run starts from the checkpoint the state file would name.
  host.add_asset("/slow.bin", {.body = body});
  // The part file may hold more than this count, since the stop synced once more after it. The run
  // must continue from the given offset and not from the file's length.
  auto resumed = run(orchestrator::run_job_with_context(job, checkpoint, nullptr, {}));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_TRUE(resumed->completed());
  EXPECT_EQ(sha256_hex(read_file(job.target)), sha256_hex(body));
  const auto ranges = host.storage_ranges();
  ASSERT_FALSE(ranges.empty());
  // The request proves that the bytes before the checkpoint were not fetched again.
  EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(checkpoint) + "-");
}

TEST(JobRunner, AFastDownloadReportsAtMostFiveTimesASecondAndEndsOnItsFinalCount) {
  // Long enough to span several report intervals: 256 pieces of 64 KiB, 4 ms apart.
  const std::string body = pattern(16 << 20, 13);
  FakeReleaseHost host;
  host.add_asset("/a.bin", {.body = body, .drip = 4ms, .drip_bytes = 64 * 1024});
  TempDir dir;
  TestJob job;
  job.source = host.base_url() + "/a.bin";
  job.target = dir.path() / "m.gguf";
  job.settings.hash_while_streaming = true;
  job.digest = sha256_hex(body);
  // The real clock, remembering the reading each event was decided on.
  std::mutex mutex;
  TimePoint last_reading{};
  orchestrator::Clock clock = [&] {
    std::lock_guard lock(mutex);
    // Storing the reading lets the event callback use the very time the runner decided on; a
    // second look at the clock would be later and blur the 200 ms limit.
    return last_reading = std::chrono::steady_clock::now();
  };
  std::vector<std::pair<TimePoint, ev::Progress>> reports;
  types::JobEventCallback on_event = [&](JobEvent e) {
    if (auto* p = std::get_if<ev::Progress>(&e)) {
      std::lock_guard lock(mutex);
      reports.emplace_back(last_reading, *p);
    }
  };
  auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, on_event, {}, clock));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<std::pair<TimePoint, ev::Progress>> downloading;
  for (const auto& rp : reports)
    if (rp.second.stage == "downloading") downloading.push_back(rp);
  // Three is the least that gives the loop below a gap to check: with 3 reports it compares the
  // second with the first and leaves out the last.
  ASSERT_GE(downloading.size(), 3u);
  // Before the last, reports are at least 200 ms apart: at most five a second.
  for (std::size_t i = 1; i + 1 < downloading.size(); ++i)
    EXPECT_GE(downloading[i].first - downloading[i - 1].first, 200ms) << i;
  // The last report is exempt from the spacing because reaching the total is reported at once;
  // without that the display could stop short of the full size.
  EXPECT_EQ(downloading.back().second.downloaded, body.size());
  EXPECT_EQ(downloading.back().second.total, body.size());
  EXPECT_EQ(reports.back().second.stage, "verifying");
  EXPECT_EQ(reports.back().second.downloaded, body.size());
}

}  // namespace
}  // namespace quorva::downloads::testing
