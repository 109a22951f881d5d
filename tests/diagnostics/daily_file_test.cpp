// The daily file: UTC day names, roll-over at midnight, the bounded queue that drops new lines, and the
// start of logging (filter from SPDLOG_LEVEL, one start only, an unopenable file).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "diagnostics/init.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/log_output.hpp"
#include "support/temp_home.hpp"

namespace quorva::diagnostics {
namespace {

using namespace std::chrono;
using quorva::testing::read_file;
using quorva::testing::ScopedEnv;
using quorva::testing::TempDir;
using quorva::testing::TempHome;

// Takes microseconds as well, because the log lines show six decimals and one test needs the last
// microsecond of a day.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<system_clock::time_point> now;
  // The function refers back to this object, so the clock has to live longer than the logger that
  // calls it.
  log::Clock fn() {
    return [this] { return now.load(); };
  }
};

class LogInit : public ::testing::Test {
 protected:
  // Standard error gets every line too; keep the test output readable.
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  // Runs after the test's own guard is gone, so what the logger prints while closing is still
  // captured. It expects a capture to be active: a test that reads the text itself must start a
  // new one.
  void TearDown() override { stderr_text = ::testing::internal::GetCapturedStderr(); }

  TempDir dir;
  ScopedEnv no_filter{"SPDLOG_LEVEL", std::nullopt};
  ScopedEnv no_colour{"NO_COLOR", "1"};
  std::string stderr_text;
};

TEST_F(LogInit, DefaultFilterHidesDebugInBothOutputs) {
  ManualClock clock{at(2026, 3, 1, 8, 0, 0)};
  auto guard = init({dir.path(), clock.fn()});
  ASSERT_TRUE(guard);
  log::debug("quorva_desktop_lib::state", "debug detail");
  log::info("quorva_desktop_lib::state", "info event", {{"n", 1}});
  guard->flush();
  const auto lines = lines_of(dir.path() / "diagnostics.log.2026-03-01");
  // The start writes one INFO line of its own, so the test's first message is at index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026-03-01T08:00:00.000000Z  INFO diagnostics file logger ready path=" + dir.path().string());
  EXPECT_EQ(lines[1], "2026-03-01T08:00:00.000000Z  INFO info event n=1");
  // Ends logging before the captured text is read, so no line can still be on its way.
  guard.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("INFO info event n=1\n"), std::string::npos);
  EXPECT_EQ(err.find("debug detail"), std::string::npos);
  ::testing::internal::CaptureStderr();
}

TEST_F(LogInit, FilterComesFromSpdlogLevelAndFallsBackToInfo) {
  struct Case {
    const char* value;
    // A target with its own level overrides the general one: the second value shows debug for the
    // very target used below. The last two values cannot be used as filters and leave the level at
    // info.
    bool debug_shown;
  } cases[] = {{"debug", true}, {"info,quorva_desktop_lib::state=debug", true}, {"loud", false}, {",,=", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir logs;
    ScopedEnv filter("SPDLOG_LEVEL", c.value);
    // The guard is declared last in the loop body and so is destroyed first. That ends logging
    // before the next round, where init would otherwise refuse a second start.
    auto guard = init({logs.path(), [] { return at(2026, 3, 1, 8, 0, 0); }});
    ASSERT_TRUE(guard);
    log::debug("quorva_desktop_lib::state", "debug detail");
    log::info("quorva_desktop_lib::state", "info event");
    guard->flush();
    const auto content = read_file(logs.path() / "diagnostics.log.2026-03-01");
    EXPECT_EQ(content.find("DEBUG debug detail") != std::string::npos, c.debug_shown);
    EXPECT_NE(content.find(" INFO info event"), std::string::npos);
  }
  // The filter is set through a free function and not through the guard, so the test puts info
  // back itself.
  log::set_filter("info");
}

TEST_F(LogInit, RunAcrossMidnightUtcContinuesInTheNextDaysFile) {
  ManualClock clock{at(2026, 2, 28, 23, 59, 59, 999999)};
  auto guard = init({dir.path(), clock.fn()});
  ASSERT_TRUE(guard);
  log::info("t", "before midnight");
  // The first line may still be queued when the time moves on. It must keep the time of its log
  // call, and that time, not the moment of writing, selects the file.
  clock.now = at(2026, 3, 1, 0, 0, 0);
  log::info("t", "after midnight");
  guard->flush();
  const auto first = lines_of(dir.path() / "diagnostics.log.2026-02-28");
  const auto second = lines_of(dir.path() / "diagnostics.log.2026-03-01");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], "2026-02-28T23:59:59.999999Z  INFO before midnight");
  // The line about the logger being ready belongs to the start, so the roll-over does not repeat
  // it.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], "2026-03-01T00:00:00.000000Z  INFO after midnight");
}

TEST_F(LogInit, TwoStartsOnOneDayAppendToTheSameFile) {
  ManualClock clock{at(2026, 3, 1, 9, 0, 0)};
  for (const char* message : {"first run", "second run"}) {
    auto guard = init({dir.path(), clock.fn()});
    ASSERT_TRUE(guard);
    log::info("t", message);
  }  // dropping the guard writes what is queued
  const auto lines = lines_of(dir.path() / "diagnostics.log.2026-03-01");
  // Each run adds its ready line and then its message, which puts the messages at 1 and 3. A file
  // truncated at the second start would hold 2 lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("first run"), std::string::npos);
  EXPECT_NE(lines[3].find("second run"), std::string::npos);
  EXPECT_EQ(lines_of(dir.path() / "startup.log").size(), 2u);
}

TEST_F(LogInit, SecondStartWhileRunningReturnsNothingAndWritesNothing) {
  auto guard = init({dir.path(), {}});
  ASSERT_TRUE(guard);
  TempDir other;
  // The refusal has to come before anything is written, which the missing startup.log in the other
  // directory shows.
  EXPECT_FALSE(init({other.path(), {}}));
  EXPECT_FALSE(std::filesystem::exists(other.path() / "startup.log"));
  const auto markers = lines_of(dir.path() / "startup.log");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_TRUE(markers[0].starts_with("[unix=")) << markers[0];
  EXPECT_TRUE(markers[0].ends_with(" v0.1.0-alpha.1] log subscriber installed")) << markers[0];
}

TEST_F(LogInit, DefaultStartWritesIntoTheLogsDirectory) {
  TempHome home;
  auto guard = init();
  ASSERT_TRUE(guard);
  log::info("t", "hello");
  guard->flush();
  std::string content;
  // No clock is passed, so the date in the file name is not fixed. All dated files are read
  // together, which also covers a run that crosses midnight.
  for (const auto& entry : std::filesystem::directory_iterator(home.app_data() / "logs")) {
    if (entry.path().filename().string().starts_with("diagnostics.log.20")) content += read_file(entry.path());
  }
  EXPECT_NE(content.find("INFO hello"), std::string::npos);
}

TEST_F(LogInit, UnopenableDailyFileLeavesStandardErrorOnlyAndSaysSoOnce) {
  const auto blocked = dir.path() / "logs";
  quorva::testing::write_file(blocked, "a file where the directory should be");
  auto guard = init({blocked, {}});
  ASSERT_TRUE(guard);
  // A failed file does not make init fail: the guard is there and reports that just standard error
  // is in use.
  EXPECT_FALSE(guard->file_enabled());
  log::info("t", "still logged");
  log::info("t", "and again");
  guard.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  EXPECT_NE(err.find("WARN diagnostics file logger unavailable; logging to standard error only"), std::string::npos);
  // Looks for a second occurrence after the first. The check above has already found the word, so
  // npos + 1 cannot turn this into a search from the beginning.
  EXPECT_EQ(err.find("unavailable", err.find("unavailable") + 1), std::string::npos);
  EXPECT_NE(err.find("INFO still logged"), std::string::npos);
  EXPECT_NE(err.find("INFO and again"), std::string::npos);
}

TEST_F(LogInit, SpdlogDefaultLoggerJoinsTheSameOutputs) {
  auto guard = init({dir.path(), [] { return at(2026, 3, 1, 8, 0, 0); }});
  ASSERT_TRUE(guard);
  // Lines sent to spdlog directly pass the same filter: info arrives in the daily file, debug does
  // not.
  spdlog::info("from a library {}", 7);
  spdlog::debug("library detail");
  guard->flush();
  const auto content = read_file(dir.path() / "diagnostics.log.2026-03-01");
  EXPECT_NE(content.find(" INFO from a library 7\n"), std::string::npos);
  EXPECT_EQ(content.find("library detail"), std::string::npos);
}

TEST_F(LogInit, ConcurrentLoggersLoseNoLineBelowTheQueueLimit) {
  auto guard = init({dir.path(), [] { return at(2026, 3, 1, 8, 0, 0); }});
  ASSERT_TRUE(guard);
  constexpr int kThreads = 4;
  // 4 threads with 5000 lines each make 20,000, well below the queue's 128,000, so nothing may be
  // dropped even if the writer falls behind.
  constexpr int kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log::info("t", "line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  guard->flush();
  EXPECT_EQ(guard->dropped_lines(), 0u);
  const auto lines = lines_of(dir.path() / "diagnostics.log.2026-03-01");
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  // Holds the next number expected from each thread. Lines of different threads may mix freely,
  // but within one thread a lost, doubled or swapped line breaks the count.
  std::vector<int> next(kThreads, 0);
  const std::regex shape("2026-03-01T08:00:00\\.000000Z  INFO line thread=([0-9]) i=([0-9]+)");
  for (std::size_t n = 1; n < lines.size(); ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[n], m, shape)) << lines[n];
    const int t = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++);  // each thread's lines stay in order
  }
}

TEST(DailyFileQueue, FullQueueDropsTheNewLine) {
  TempDir dir;
  const auto now = at(2026, 3, 1, 12, 0, 0);
  auto opened = log_output::DailyFileOutput::open({dir.path()}, now);
  ASSERT_TRUE(opened) << opened.error();
  auto& file = **opened;
  // With the writer paused nothing leaves the queue, so it fills at an exact count and not by a
  // race.
  file.suspend();
  for (std::size_t i = 0; i < log_output::kQueueCapacity; ++i) {
    ASSERT_TRUE(file.push(now, log::Level::info, "line " + std::to_string(i)));
  }
  // The new line is refused and the older ones stay. The caller gets false at once and does not
  // wait for room.
  EXPECT_FALSE(file.push(now, log::Level::info, "one too many"));
  EXPECT_FALSE(file.push(now, log::Level::info, "two too many"));
  EXPECT_EQ(file.dropped(), 2u);
  // Must come before the flush, because a suspended writer takes nothing from the queue.
  file.resume();
  file.flush();
  // The writer has taken the queue: there is room again.
  EXPECT_TRUE(file.push(now, log::Level::info, "after the drain"));
  file.stop();
  const auto lines = lines_of(dir.path() / "diagnostics.log.2026-03-01");
  // The output is opened directly and not through init, so there is no ready line: the file holds
  // the 128,000 queued lines and the one pushed after the drain.
  ASSERT_EQ(lines.size(), log_output::kQueueCapacity + 1);
  EXPECT_EQ(lines.front(), "2026-03-01T12:00:00.000000Z  INFO line 0");
  EXPECT_EQ(lines[log_output::kQueueCapacity - 1], "2026-03-01T12:00:00.000000Z  INFO line 127999");
  EXPECT_EQ(lines.back(), "2026-03-01T12:00:00.000000Z  INFO after the drain");
}

TEST(DailyFileQueue, LinesAreOnDiskOnceTheQueueRunsEmpty) {
  TempDir dir;
  const auto now = at(2026, 3, 1, 12, 0, 0);
  auto file = *log_output::DailyFileOutput::open({dir.path()}, now);
  file->push(now, log::Level::warn, "visible without a flush call");
  const auto path = dir.path() / "diagnostics.log.2026-03-01";
  // Polls for up to 500 times 10 ms, so 5 seconds, and ends as soon as the file has content. No
  // flush is called, so the writer must bring the line to disk by itself.
  for (int i = 0; i < 500 && read_file(path).empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(read_file(path), "2026-03-01T12:00:00.000000Z  WARN visible without a flush call\n");
}

TEST(DailyFileQueue, StoppedWriterDropsLaterLines) {
  TempDir dir;
  const auto now = at(2026, 3, 1, 12, 0, 0);
  auto file = *log_output::DailyFileOutput::open({dir.path()}, now);
  file->push(now, log::Level::info, "kept");
  // Stopping writes what is already queued, so the first line is in the file, while a later push
  // returns false and leaves no trace.
  file->stop();
  EXPECT_FALSE(file->push(now, log::Level::info, "late"));
  EXPECT_EQ(read_file(dir.path() / "diagnostics.log.2026-03-01"), "2026-03-01T12:00:00.000000Z  INFO kept\n");
}

}  // namespace
}  // namespace quorva::diagnostics
