// Line layout, escaping, filter directives and the standard-error output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "diagnostics/log.hpp"
#include "diagnostics/log_output.hpp"
#include "support/temp_home.hpp"

namespace quorva::diagnostics {
namespace {

using namespace std::chrono;
using quorva::testing::ScopedEnv;

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

log::Record record(log::Level level, std::string message,
                   std::vector<std::pair<std::string, std::string>> fields = {}) {
  return {at(2026, 3, 1, 8, 5, 9, 123456), level, "quorva_desktop_lib::test", std::move(message), std::move(fields)};
}

TEST(LogLine, LayoutHasMicrosecondUtcStampPaddedLevelMessageAndFields) {
  const auto line = log_output::format_line(
      record(log::Level::info, "model loaded", {{"path", "/m/a.gguf"}, {"layers", "33"}, {"ok", "true"}}));
  EXPECT_EQ(line, "2026-03-01T08:05:09.123456Z  INFO model loaded path=/m/a.gguf layers=33 ok=true\n");
}

TEST(LogLine, LevelsAreFiveCharactersRightAligned) {
  const std::pair<log::Level, std::string_view> cases[] = {{log::Level::trace, "TRACE"},
                                                           {log::Level::debug, "DEBUG"},
                                                           {log::Level::info, " INFO"},
                                                           {log::Level::warn, " WARN"},
                                                           {log::Level::error, "ERROR"}};
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(log_output::padded_level(level), text);
    EXPECT_EQ(log_output::format_line(record(level, "m")).substr(27, 7), fmt::format(" {} ", text));
  }
}

TEST(LogLine, StampKeepsLeadingZerosAndDate) {
  std::string out;
  log_output::append_timestamp(out, at(2026, 1, 2, 3, 4, 5, 7));
  EXPECT_EQ(out, "2026-01-02T03:04:05.000007Z");
  EXPECT_EQ(log_output::utc_date(at(2026, 12, 31, 23, 59, 59, 999999)), "2026-12-31");
}

TEST(LogLine, ControlCharactersInMessageAndValuesAreEscaped) {
  const auto line = log_output::format_line(record(
      log::Level::warn, "bad\nline", {{"label", "phone\r\n2026-01-01T00:00:00.000000Z ERROR forged"},
                                      {"family", "llama\x1b[31m\t\x7f"},
                                      {"c1", "a\xC2\x85z"},
                                      {"raw", "x\xff"}}));
  EXPECT_EQ(line,
            "2026-03-01T08:05:09.123456Z  WARN bad\\nline label=phone\\r\\n2026-01-01T00:00:00.000000Z ERROR forged "
            "family=llama\\u{1b}[31m\\t\\u{7f} c1=a\\u{85}z raw=x\\x{ff}\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(LogLine, MultiByteTextPassesUnchanged) {
  EXPECT_EQ(log_output::render_body(record(log::Level::info, "modèle", {{"name", "猫 Ω"}})), "modèle name=猫 Ω");
}

struct FilterCase {
  const char* directives;
  bool parses;
  log::Level level;
  const char* target;
  bool passes;
};

TEST(LogFilter, DirectivesSelectByLevelAndLongestTargetPrefix) {
  const FilterCase cases[] = {
      {"info", true, log::Level::debug, "quorva_desktop_lib::state", false},
      {"info", true, log::Level::info, "quorva_desktop_lib::state", true},
      {"debug", true, log::Level::debug, "image.runner", true},
      {"debug", true, log::Level::trace, "image.runner", false},
      {"DEBUG", true, log::Level::debug, "x", true},
      {"warn", true, log::Level::info, "x", false},
      {"warning", true, log::Level::warn, "x", true},
      {"off", true, log::Level::error, "x", false},
      {"info,quorva_desktop_lib::network=debug", true, log::Level::debug, "quorva_desktop_lib::network::lan", true},
      {"info,quorva_desktop_lib::network=debug", true, log::Level::debug, "quorva_desktop_lib::state", false},
      {"trace,quorva_desktop_lib=warn,quorva_desktop_lib::llm=debug", true, log::Level::debug,
       "quorva_desktop_lib::llm::engine", true},
      {"trace,quorva_desktop_lib=warn,quorva_desktop_lib::llm=debug", true, log::Level::info,
       "quorva_desktop_lib::state", false},
      {"trace,quorva_desktop_lib=warn,quorva_desktop_lib::llm=debug", true, log::Level::trace, "image.runner", true},
      {"image=error", true, log::Level::info, "state", true},  // no bare level: "info" for the rest
      {"verbose", false, log::Level::debug, "x", false},
      {"verbose", false, log::Level::info, "x", true},
      {"info,=debug", false, log::Level::debug, "x", false},
      {"info,net=loud", false, log::Level::info, "net", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    EXPECT_EQ(log::set_filter(c.directives), c.parses);
    EXPECT_EQ(log::enabled(c.level, c.target), c.passes);
  }
  log::set_filter("info");
}

TEST(StderrOutput, ColoursTheLevelUnlessNoColor) {
  const auto rec = record(log::Level::error, "engine failed", {{"code", "model_load_failed"}});
  ::testing::internal::CaptureStderr();
  log_output::make_stderr_output(true)->write(rec);
  const std::string coloured = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(coloured, "2026-03-01T08:05:09.123456Z \x1b[31mERROR\x1b[m engine failed code=model_load_failed\n");

  ::testing::internal::CaptureStderr();
  log_output::make_stderr_output(false)->write(rec);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), log_output::format_line(rec));
}

TEST(StderrOutput, NoColorMustBeNonEmptyToTurnColourOff) {
  {
    ScopedEnv env("NO_COLOR", std::nullopt);
    EXPECT_TRUE(log_output::colour_wanted());
  }
  {
    ScopedEnv env("NO_COLOR", "");
    EXPECT_TRUE(log_output::colour_wanted());
  }
  {
    ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(log_output::colour_wanted());
  }
}

TEST(LogApi, InjectedClockStampsEventsAndHookSeesRawValues) {
  std::vector<log::Record> seen;
  log::set_clock([] { return at(2030, 5, 6, 7, 8, 9, 10); });
  log::set_capture_hook([&](const log::Record& r) { seen.push_back(r); });
  log::info("t", "a\nb", {{"n", 42}, {"neg", -3}, {"f", 1.5}, {"b", false}});
  log::debug("t", "hidden");
  log::set_capture_hook(nullptr);
  log::set_clock(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].time, at(2030, 5, 6, 7, 8, 9, 10));
  EXPECT_EQ(seen[0].message, "a\nb");
  const std::vector<std::pair<std::string, std::string>> fields{{"n", "42"}, {"neg", "-3"}, {"f", "1.5"}, {"b", "false"}};
  EXPECT_EQ(seen[0].fields, fields);
}

}  // namespace
}  // namespace quorva::diagnostics
