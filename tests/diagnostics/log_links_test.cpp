// A link planted at the name of one of the program's own log files is never written through: the file the
// link names stays as it was, and the record goes to a new file of the program's own at that name (the crash
// record, written inside a signal handler, is refused instead).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "diagnostics/crash.hpp"
#include "diagnostics/engine_log.hpp"
#include "diagnostics/log_output.hpp"
#include "diagnostics/startup_marker.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::diagnostics {
namespace {

namespace fs = std::filesystem;
using quorva::testing::read_file;
using quorva::testing::TempHome;
using quorva::testing::write_file;

enum class Link { symbolic, hard };

struct Case {
  std::string name;
  std::string file;  // in the logs folder
  Link link;
  std::function<void(const fs::path& logs)> write;
  std::string record;  // a piece of what the write puts in its file; empty: the write is refused
};

TEST(LogLinks, ALinkAtALogFilesNameIsNeverWrittenThrough) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto day = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12);
  const Case cases[] = {
      {"daily diagnostics file", "diagnostics.log.2026-03-01", Link::symbolic,
       [&](const fs::path& logs) {
         auto file = log_output::DailyFileOutput::open({logs}, day);
         ASSERT_TRUE(file) << file.error();
         (*file)->push(day, log::Level::warn, "engine prepare stage");
         (*file)->stop();
       },
       "WARN engine prepare stage"},
      {"engine load log", "engine-load.log", Link::symbolic,
       [](const fs::path& logs) {
         engine_log::append_failure(logs, "engine_prepare", "/m/a.gguf", "model_load_failed", "x");
       },
       "engine_prepare model=a.gguf token=model_load_failed"},
      {"engine load log, second name", "engine-load.log", Link::hard,
       [](const fs::path& logs) { engine_log::append_failure(logs, "engine_prepare", "/m/b.gguf", "oom", ""); },
       "engine_prepare model=b.gguf token=oom"},
      {"start-up markers", "startup.log", Link::symbolic,
       [](const fs::path& logs) { write_startup_marker(logs, "app state booted"); }, "] app state booted\n"},
      {"crash record", "crash.log", Link::symbolic,
       [](const fs::path&) {
         EXPECT_EXIT(
             {
               install_panic_hook();
               fatal("model slot lost");
             },
             ::testing::KilledBySignal(SIGABRT), "crash.log is a link; the crash record is not written");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path logs = home.app_data() / "logs";
    fs::create_directories(logs);
    const fs::path victim = home.home() / "victim.txt";
    write_file(victim, "the user's own text\n");
    const fs::path at = logs / c.file;
    if (c.link == Link::symbolic) {
      fs::create_symlink(victim, at);
    } else {
      fs::create_hard_link(victim, at);
    }
    testing::LogCapture said;
    c.write(logs);
    EXPECT_EQ(read_file(victim), "the user's own text\n");
    if (c.record.empty()) {
      EXPECT_TRUE(fs::is_symlink(at));
      continue;
    }
    ASSERT_FALSE(fs::is_symlink(at));
    ASSERT_TRUE(fs::is_regular_file(at));
    EXPECT_EQ(fs::hard_link_count(at), 1u);
    EXPECT_NE(read_file(at).find(c.record), std::string::npos) << read_file(at);
    if (c.file == "engine-load.log") {
      EXPECT_TRUE(said.has("engine_log: a link stood at the log's path; removed"));
    }
    if (c.file.starts_with("diagnostics.log")) {
      EXPECT_NE(read_file(at).find("a link stood at the diagnostics file's path; removed"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quorva::diagnostics
