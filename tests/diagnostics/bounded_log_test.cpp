// The bounds of the daily files: the size limit of a day's file (lines below WARN stop, one notice, warnings
// still written, the next day afresh) and the removal of old and oversized dated files, at start and at the
// change of day.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/init.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/log_output.hpp"
#include "support/temp_home.hpp"

namespace quorva::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quorva::testing::read_file;
using quorva::testing::ScopedEnv;
using quorva::testing::TempDir;
using quorva::testing::write_file;

// Starts at the level, not at the timestamp, so that it matches as a substring whatever the time
// of the line.
constexpr std::string_view kNotice =
    " WARN daily diagnostics file reached its size limit; lines below WARN are left out until the next day";

// Builds a UTC time, because sys_days carries no time zone. Noon is the default, so a call that
// gives just a date stays clear of the change of day.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// `size` bytes: one line of x.
std::string filler(std::size_t size) {
  // Needs a size of at least 1, since back() must have a character to replace. The newline counts
  // towards the size: filler(5001) reads back as one line of 5000.
  std::string text(size, 'x');
  text.back() = '\n';
  return text;
}

// getline removes the newline, so a byte count made from these lines must add one for each. A file
// that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines, not hits: a line that holds the text twice still adds one.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct ManualClock {
  // Atomic, so the test can move the time while another thread reads it.
  std::atomic<system_clock::time_point> now;
  // The returned function keeps a pointer to this object, so the clock must outlive the guard that
  // uses it. Declaring the clock before the guard gives that order.
  log::Clock fn() {
    return [this] { return now.load(); };
  }
};

class BoundedLog : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    // Reading the captured text also ends the capture, so it can be done once per capture. A test
    // that has called take_stderr has done it already, and the flag prevents a second read.
    if (!stderr_taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string take_stderr() {
    stderr_taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir dir;
  // A filter inherited from the environment would change which lines pass, and with them the line
  // counts in these tests.
  ScopedEnv no_filter{"SPDLOG_LEVEL", std::nullopt};
  ScopedEnv no_colour{"NO_COLOR", "1"};
  bool stderr_taken_ = false;
};

// A flood of per-connection lines, scaled down: 20,000 lines of ~100 bytes against a 64 KiB day.
TEST_F(BoundedLog, FloodStopsInfoAtTheDayLimitWithOneNoticeWhileWarningsGoOn) {
  constexpr std::uint64_t kLimit = 64 * 1024;
  // At 90 to 100 bytes a line, about 650 to 730 lines fit into 65,536 bytes, so nearly all of the
  // flood lies beyond the limit.
  constexpr int kFlood = 20'000;
  ManualClock clock{at(2026, 3, 1, 8)};
  // The last pair holds the limit for one day and the limit for all dated files together. A total
  // of 1 TiB keeps removal by size out of this test.
  auto guard = init({dir.path(), clock.fn(), log_output::kQueueCapacity, {kLimit, 1ull << 40}});
  ASSERT_TRUE(guard);
  for (int i = 0; i < kFlood; ++i) {
    log::info("quorva_desktop_lib::network::bridge", "bridge connection accepted",
              {{"peer", "127.0.0.1:40000"}, {"pending", i % 64}});
    log::debug("quorva_desktop_lib::network::bridge", "detail");
  }
  log::warn("quorva_desktop_lib::network::bridge", "a warning after the flood");
  // Stands between the warning and the error to show that a warning getting through does not
  // reopen the file for INFO lines.
  log::info("quorva_desktop_lib::network::bridge", "an info after the flood");
  log::error("quorva_desktop_lib::network::bridge", "an error after the flood");
  guard->flush();
  // The flood is far below the queue's capacity, so nothing may be dropped there. A drop would
  // leave unclear whether the queue or the size limit had shortened the file.
  ASSERT_EQ(guard->dropped_lines(), 0u);

  const auto path = dir.path() / "diagnostics.log.2026-03-01";
  const auto lines = lines_of(path);
  ASSERT_EQ(count_containing(lines, kNotice), 1u);
  std::size_t notice = 0;
  while (lines[notice].find(kNotice) == std::string::npos) ++notice;
  EXPECT_TRUE(lines[notice].ends_with(" limit_bytes=65536")) << lines[notice];
  // Everything before the notice is the flood's start, everything after it is a warning or an error.
  EXPECT_GT(notice, 100u);
  EXPECT_LT(notice, static_cast<std::size_t>(kFlood));
  // With the notice at index n, the warning at n + 1 and the error at n + 2 are the last lines,
  // which makes n + 3 in all.
  ASSERT_EQ(lines.size(), notice + 3);
  EXPECT_NE(lines[notice + 1].find(" WARN a warning after the flood"), std::string::npos);
  EXPECT_NE(lines[notice + 2].find("ERROR an error after the flood"), std::string::npos);
  EXPECT_EQ(count_containing(lines, "an info after the flood"), 0u);

  // The lines below WARN stay within the limit; the notice and the warnings come on top.
  std::uint64_t before_notice = 0;
  for (std::size_t n = 0; n < notice; ++n) before_notice += lines[n].size() + 1;
  EXPECT_LE(before_notice, kLimit);
  // One flood line is shorter than 200 bytes, so a gap this large would mean that INFO lines
  // stopped although another still fitted.
  EXPECT_GT(before_notice, kLimit - 200);
  // The notice, the warning and the error take under 300 bytes together, so 400 covers them but
  // not a continued flood.
  EXPECT_LE(fs::file_size(path), kLimit + 400);

  // Standard error is not bounded: every line of the flood is there.
  clock.now = at(2026, 3, 2, 0);
  log::info("t", "a new day");
  guard->flush();
  const std::string err = take_stderr();
  std::size_t on_stderr = 0;
  for (auto p = err.find("bridge connection accepted"); p != std::string::npos;
       p = err.find("bridge connection accepted", p + 1))
    ++on_stderr;
  EXPECT_EQ(on_stderr, static_cast<std::size_t>(kFlood));
  // The notice belongs to the file alone, as nothing is left out on standard error.
  EXPECT_EQ(err.find("size limit"), std::string::npos);

  // The next day starts afresh.
  const auto next_day = lines_of(dir.path() / "diagnostics.log.2026-03-02");
  // A single line shows that the notice is not repeated and that the new day is not counted from
  // the full file.
  ASSERT_EQ(next_day.size(), 1u);
  EXPECT_EQ(next_day[0], "2026-03-02T00:00:00.000000Z  INFO a new day");
}

TEST_F(BoundedLog, SecondStartOnAFullDayCountsWhatTheFileAlreadyHolds) {
  const auto path = dir.path() / "diagnostics.log.2026-03-01";
  // The file begins 905 bytes past the limit of 4096. If counting began at zero at each start, the
  // INFO lines would still get in.
  write_file(path, filler(5001));
  auto guard =
      init({dir.path(), [] { return at(2026, 3, 1, 9); }, log_output::kQueueCapacity, {4096, 1ull << 40}});
  ASSERT_TRUE(guard);
  log::info("t", "left out");
  log::warn("t", "kept");
  guard->flush();
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 5000u);
  // The start's own INFO line is the first left out.
  EXPECT_NE(lines[1].find(kNotice), std::string::npos);
  EXPECT_EQ(lines[2], "2026-03-01T09:00:00.000000Z  WARN kept");
}

// Files in the logs folder on 2026-03-20, and whether the tidying leaves them.
struct FileCase {
  const char* name;
  std::size_t size;
  bool kept;
};

void lay_out(const fs::path& dir, const std::vector<FileCase>& files) {
  for (const auto& f : files) write_file(dir / f.name, filler(f.size));
}

// Checks both directions: a file marked as kept must still exist, and one not marked must be gone.
void expect_left(const fs::path& dir, const std::vector<FileCase>& files) {
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.kept) << f.name;
}

TEST(OldLogFiles, RemovalByAgeAndTotalSizeOldestFirst) {
  // Cuts the time down to the day, as ages are counted in whole days.
  const auto today = floor<days>(at(2026, 3, 20));
  struct Case {
    const char* what;
    std::uint64_t total_limit;
    std::vector<FileCase> files;
    std::size_t removed;
  };
  // Age: 14 days before 20 March is 6 March, which stays, while 5 March goes. 2020-02-30 is no
  // real date, so that name does not count as a dated file. Size: the dated files hold 550 bytes
  // against 350, so 15 March goes (450), then 16 March (350), which fits exactly. The 1000-byte
  // logs beside them are not part of the sum.
  const std::vector<Case> cases = {
      {"by age: older than 14 days go, 14 days stay; only our dated files count",
       1ull << 40,
       {{"diagnostics.log.2026-03-20", 10, true},
        {"diagnostics.log.2026-03-06", 10, true},
        {"diagnostics.log.2026-03-05", 10, false},
        {"diagnostics.log.2025-12-01", 10, false},
        {"diagnostics.log.2026-03-21", 10, true},  // a clock set back: not old
        {"crash.log", 10, true},
        {"startup.log", 10, true},
        {"engine-load.log", 10, true},
        {"engine-load.log.old", 10, true},
        {"diagnostics.log", 10, true},
        {"diagnostics.log.old", 10, true},
        {"diagnostics.log.2020-01-01.bak", 10, true},
        {"diagnostics.log.2020-02-30", 10, true},
        {"diagnostics.log.20-01-01", 10, true},
        {"diagnostics.log.2020_01_01", 10, true},
        {"other.log.2020-01-01", 10, true},
        {"notes.txt", 10, true}},
       2},
      {"by total size: the oldest go until the rest fits",
       350,
       {{"diagnostics.log.2026-03-20", 50, true},
        {"diagnostics.log.2026-03-19", 100, true},
        {"diagnostics.log.2026-03-18", 100, true},
        {"diagnostics.log.2026-03-17", 100, true},
        {"diagnostics.log.2026-03-16", 100, false},
        {"diagnostics.log.2026-03-15", 100, false},
        {"crash.log", 1000, true},
        {"startup.log", 1000, true},
        {"engine-load.log", 1000, true}},
       2},
      {"today's file stays even alone past the total",
       100,
       {{"diagnostics.log.2026-03-20", 500, true},
        {"diagnostics.log.2026-03-19", 10, false},
        {"diagnostics.log.2026-03-10", 10, false},
        {"crash.log", 10, true}},
       2},
      {"within both limits nothing goes",
       1000,
       {{"diagnostics.log.2026-03-20", 100, true}, {"diagnostics.log.2026-03-07", 100, true}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    lay_out(dir.path(), c.files);
    // The day limit of 1 byte has no part in the removal: files of 10 bytes and more stay.
    const auto removed =
        log_output::remove_old_files(dir.path(), "diagnostics.log", today, {1, c.total_limit});
    EXPECT_EQ(removed.files, c.removed);
    expect_left(dir.path(), c.files);
  }
}

TEST(OldLogFiles, OnlyRegularFilesGoNeverThroughALink) {
  TempDir dir;
  TempDir elsewhere;
  const auto target = elsewhere.path() / "precious";
  write_file(target, "keep me");
  fs::create_directory(dir.path() / "diagnostics.log.2020-01-01");
  write_file(dir.path() / "diagnostics.log.2020-01-01" / "inside", "x");
  fs::create_symlink(target, dir.path() / "diagnostics.log.2020-01-02");
  // Both names are years old and the total limit is 0, so age and size alike would call for
  // removal. What keeps the entries is that neither is a regular file.
  const auto removed =
      log_output::remove_old_files(dir.path(), "diagnostics.log", floor<days>(at(2026, 3, 20)), {1, 0});
  EXPECT_EQ(removed.files, 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "diagnostics.log.2020-01-01" / "inside"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "diagnostics.log.2020-01-02"));
  EXPECT_EQ(read_file(target), "keep me");
}

TEST_F(BoundedLog, StartRemovesOldFilesAndSaysSo) {
  // The February file goes by age. The other dated files hold 500 bytes against a limit of 450, so
  // 18 March goes too and 400 remain. That is 2 files and 100 + 5 = 105 bytes, as the log line
  // below reports.
  const std::vector<FileCase> files = {{"diagnostics.log.2026-03-20", 300, true},
                                       {"diagnostics.log.2026-03-19", 100, true},
                                       {"diagnostics.log.2026-03-18", 100, false},
                                       {"diagnostics.log.2026-02-01", 5, false},
                                       {"crash.log", 5000, true},
                                       {"startup.log", 5000, true},
                                       {"engine-load.log", 5000, true}};
  lay_out(dir.path(), files);
  auto guard =
      init({dir.path(), [] { return at(2026, 3, 20, 7); }, log_output::kQueueCapacity, {1ull << 20, 450}});
  ASSERT_TRUE(guard);
  guard->flush();
  expect_left(dir.path(), files);
  const auto lines = lines_of(dir.path() / "diagnostics.log.2026-03-20");
  // The filler of 300 bytes is the first line; the start appends its two INFO lines after it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "2026-03-20T07:00:00.000000Z  INFO old diagnostics files removed files=2 bytes=105");
  EXPECT_NE(lines[2].find("INFO diagnostics file logger ready"), std::string::npos);
  // The start-up marker went into the kept record.
  EXPECT_TRUE(read_file(dir.path() / "startup.log").ends_with("log subscriber installed\n"));
}

TEST_F(BoundedLog, ChangeOfDayRemovesWhatHasGrownOldAndWhatNoLongerFits) {
  // At start the day before yesterday's file is 14 days old and stays; the day's own file may outgrow the
  // total while it is the current one.
  const std::vector<FileCase> at_start = {{"diagnostics.log.2026-03-06", 10, true}, {"crash.log", 10, true}};
  lay_out(dir.path(), at_start);
  // One second before midnight, 6 March is exactly 14 days old. One day later it is 15 and has to
  // go.
  ManualClock clock{at(2026, 3, 20, 23, 59, 59)};
  auto guard = init({dir.path(), clock.fn(), log_output::kQueueCapacity, {1ull << 20, 2000}});
  ASSERT_TRUE(guard);
  // 40 lines of about 90 bytes come to some 3600, well past the total of 2000.
  for (int i = 0; i < 40; ++i)
    log::info("t", "a line of the day that grows the file past the total", {{"i", i}});
  guard->flush();
  expect_left(dir.path(), at_start);
  EXPECT_GT(fs::file_size(dir.path() / "diagnostics.log.2026-03-20"), 2000u);

  clock.now = at(2026, 3, 21, 0);
  log::info("t", "first of the new day");
  guard->flush();
  // The file of 20 March lost its protection as the current one at midnight and is by itself
  // larger than the total, so it goes by size, and 6 March goes by age. The startup.log comes from
  // init.
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"crash.log", "startup.log", "diagnostics.log.2026-03-21"}));
  const auto lines = lines_of(dir.path() / "diagnostics.log.2026-03-21");
  // The removal runs before the line that caused the change of day is written, so its report comes
  // first. Its byte count depends on the lines logged above, hence the check of the beginning
  // alone.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].starts_with("2026-03-21T00:00:00.000000Z  INFO old diagnostics files removed files=2 "))
      << lines[0];
  EXPECT_EQ(lines[1], "2026-03-21T00:00:00.000000Z  INFO first of the new day");
}

}  // namespace
}  // namespace quorva::diagnostics
