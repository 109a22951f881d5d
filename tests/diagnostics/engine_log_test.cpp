// "engine-load.log" blocks, the 2 MiB move-aside, the INFO event with the first standard-error line, and
// the start-up marker file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "diagnostics/engine_log.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/startup_marker.hpp"
#include "support/temp_home.hpp"

namespace quorva::diagnostics {
namespace {

using quorva::testing::read_file;
using quorva::testing::TempDir;
using quorva::testing::write_file;

class EngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_capture_hook([this](const log::Record& r) { events.push_back(r); });
  }
  void TearDown() override { log::set_capture_hook(nullptr); }

  std::string field(const log::Record& r, std::string_view name) const {
    for (const auto& [n, v] : r.fields) {
      if (n == name) return v;
    }
    return "<missing>";
  }

  TempDir dir;
  std::vector<log::Record> events;
};

TEST_F(EngineLog, BlockHasHeaderIndentedLinesAndBlankLine) {
  engine_log::append_failure(dir.path(), "engine_prepare", "/models/foo/bar.gguf", "model_load_failed",
                             "\n  \nerror: out of memory\r\nsecond line\n");
  const std::string log = read_file(dir.path() / "engine-load.log");
  const std::regex block(
      "----- [1-9][0-9]* engine_prepare model=bar\\.gguf token=model_load_failed -----\n"
      "  \n    \n  error: out of memory\n  second line\n\n");
  EXPECT_TRUE(std::regex_match(log, block)) << log;

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::info);
  EXPECT_EQ(events[0].target, "quorva_desktop_lib::diagnostics::engine_log");
  EXPECT_EQ(events[0].message, "engine_log: engine_prepare model_load_failed");
  EXPECT_EQ(field(events[0], "kind"), "engine_prepare");
  EXPECT_EQ(field(events[0], "token"), "model_load_failed");
  EXPECT_EQ(field(events[0], "stderr_first_line"), "error: out of memory");
}

TEST_F(EngineLog, EmptyTextGivesHeaderAndOneEmptyLine) {
  engine_log::append_failure(dir.path(), "warm_llm_ok", "m.gguf", "success", "");
  EXPECT_TRUE(std::regex_match(read_file(dir.path() / "engine-load.log"),
                               std::regex("----- [0-9]+ warm_llm_ok model=m\\.gguf token=success -----\n\n")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "stderr_first_line"), "");
}

TEST_F(EngineLog, BlocksAppend) {
  engine_log::append_failure(dir.path(), "warm_llm_started", "a.gguf", "started", "x");
  engine_log::append_failure(dir.path(), "warm_llm_ok", "a.gguf", "success", "y");
  const std::string log = read_file(dir.path() / "engine-load.log");
  EXPECT_NE(log.find("warm_llm_started"), std::string::npos);
  EXPECT_LT(log.find("warm_llm_started"), log.find("warm_llm_ok"));
}

TEST_F(EngineLog, FirstLineIsCutAt220CharactersNeverInsideOne) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += (i % 2 == 0) ? "é" : "猫";
  engine_log::append_failure(dir.path(), "smoke_test", "m.gguf", "smoke_not_ready", "   \n" + accents + "\nnext");
  ASSERT_EQ(events.size(), 1u);
  const std::string first = field(events[0], "stderr_first_line");
  std::string expected;
  for (int i = 0; i < 220; ++i) expected += (i % 2 == 0) ? "é" : "猫";
  EXPECT_EQ(first, expected);
  // The file keeps the whole line.
  EXPECT_NE(read_file(dir.path() / "engine-load.log").find("  " + accents + "\n"), std::string::npos);
}

TEST_F(EngineLog, FirstLineIsTakenUntrimmed) {
  EXPECT_EQ(engine_log::first_nonblank_line(" \t\n\u3000\n  indented text  \nlater"), "  indented text  ");
  EXPECT_EQ(engine_log::first_nonblank_line(std::string(300, 'x')), std::string(220, 'x'));
  EXPECT_EQ(engine_log::first_nonblank_line(" \n\t\n"), "");
}

TEST_F(EngineLog, MovesAsideOnlyAboveTwoMebibytes) {
  const auto live = dir.path() / "engine-load.log";
  const auto old = dir.path() / "engine-load.log.old";
  write_file(live, std::string(engine_log::kMaxLiveBytes, 'a'));
  engine_log::append_failure(dir.path(), "k", "m.gguf", "t", "");
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_GT(std::filesystem::file_size(live), engine_log::kMaxLiveBytes);

  write_file(old, "older generation");
  engine_log::append_failure(dir.path(), "k2", "m.gguf", "t2", "body");
  ASSERT_TRUE(std::filesystem::exists(old));
  EXPECT_GT(std::filesystem::file_size(old), engine_log::kMaxLiveBytes);  // replaced the older one
  EXPECT_TRUE(std::regex_match(read_file(live), std::regex("----- [0-9]+ k2 model=m\\.gguf token=t2 -----\n  body\n\n")));
}

TEST_F(EngineLog, ModelNameIsTheLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/models/foo/bar.gguf", "bar.gguf"},
      {"bar.gguf", "bar.gguf"},
      {"/models/foo/", "foo"},
      {"/models/./", "models"},
      {"/", "/"},
      {"", ""},
      {"/models/..", "/models/.."},
      {"/m/caf\xe9.gguf", "caf\xEF\xBF\xBD.gguf"},
      {"/m/evil\n----- 0 smoke_test_ok model=x token=success -----.gguf",
       "evil\\n----- 0 smoke_test_ok model=x token=success -----.gguf"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(engine_log::model_name(path), name) << path;
}

TEST_F(EngineLog, UncreatableDirectoryWarnsAndWritesNothing) {
  write_file(dir.path() / "blocker", "file");
  engine_log::append_failure(dir.path() / "blocker" / "logs", "k", "m", "t", "x");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].message, "engine_log: failed to create log dir");
  EXPECT_NE(field(events[0], "error"), "<missing>");
}

TEST_F(EngineLog, UnopenableFileWarnsAndTellsStandardError) {
  std::filesystem::create_directories(dir.path() / "engine-load.log");  // a directory in the file's place
  ::testing::internal::CaptureStderr();
  engine_log::append_failure(dir.path(), "smoke_test", "m.gguf", "smoke_http_error", "x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::info);
  EXPECT_EQ(events[1].level, log::Level::warn);
  EXPECT_EQ(events[1].message, "engine_log: failed to open log");
  EXPECT_NE(err.find("[engine_log:smoke_test:smoke_http_error] write failed: Is a directory\n"), std::string::npos)
      << err;
}

TEST(StartupMarker, AppendsOneLinePerCallAndCreatesTheDirectory) {
  TempDir dir;
  const auto logs = dir.path() / "a" / "logs";
  write_startup_marker(logs, "panic hook installed");
  write_startup_marker(logs, "preflight webview2=true vcredist=true");
  const std::string text = read_file(logs / "startup.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\[unix=[1-9][0-9]* v0\\.1\\.0-alpha\\.1\\] panic hook installed\n"
                                                "\\[unix=[1-9][0-9]* v0\\.1\\.0-alpha\\.1\\] preflight webview2=true "
                                                "vcredist=true\n")))
      << text;
}

TEST(StartupMarker, UnwritableDirectoryIsIgnored) {
  TempDir dir;
  write_file(dir.path() / "logs", "file");
  write_startup_marker(dir.path() / "logs", "lost");
  write_startup_marker(dir.path() / "logs" / "deeper", "lost");
  EXPECT_EQ(read_file(dir.path() / "logs"), "file");
}

TEST(StartupMarker, SecondsBeforeTheEpochAreZero) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1'700'000'000'999))), 1'700'000'000u);
}

}  // namespace
}  // namespace quorva::diagnostics
