// Crash records: an uncaught exception, `fatal` and fatal signals, each in a child process that dies the
// way the real program would. One crash gives exactly one four-line record.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "diagnostics/crash.hpp"
#include "support/temp_home.hpp"

namespace quorva::diagnostics {
namespace {

using quorva::testing::read_file;
using quorva::testing::TempHome;

// Each test lets a forked child crash through EXPECT_EXIT, which checks the signal and standard
// error, and then the parent reads the record that the child left in the shared temporary home.
class CrashRecord : public ::testing::Test {
 protected:
  // "fast" forks without exec, so the child writes into this test's temporary home.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  std::string crash_log() const { return read_file(home.app_data() / "logs/crash.log"); }

  // The whole file must be exactly one record with these two lines.
  void expect_one_record(const std::string& location, const std::string& message) const {
    const std::string log = crash_log();
    const std::regex record(
        "----- panic @ unix=[1-9][0-9]* version=0\\.1\\.0-alpha\\.1 target=x86_64-unknown-linux-gnu\n"
        "location: ([^\n]*)\n"
        "message:  ([^\n]*)\n"
        "-----\n");
    std::smatch m;
    // regex_match has to cover the whole file, so a second record or a leftover from an earlier
    // crash fails here. A line break inside a message fails too, as the groups exclude newlines.
    ASSERT_TRUE(std::regex_match(log, m, record)) << log;
    EXPECT_EQ(m[1].str(), location);
    EXPECT_EQ(m[2].str(), message);
  }

  TempHome home;
};

TEST_F(CrashRecord, UncaughtExceptionOnAThread) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("model slot lost\nwhile loading"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "backtrace:");
  // The line break in the exception's text has become a space, which keeps the record at four
  // lines.
  expect_one_record("unknown", "uncaught exception: model slot lost while loading");
  const std::string markers = read_file(home.app_data() / "logs/startup.log");
  EXPECT_TRUE(std::regex_match(markers, std::regex("\\[unix=[0-9]+ v0\\.1\\.0-alpha\\.1\\] panic hook installed\n")))
      << markers;
}

TEST_F(CrashRecord, PayloadsThatAreNotExceptions) {
  struct Case {
    void (*thrower)();
    const char* message;
  } cases[] = {
      {[] { throw 42; }, "uncaught exception: <non-string panic payload>"},
      {[] { throw "plain text"; }, "uncaught exception: plain text"},
      {[] { throw std::string("owned text"); }, "uncaught exception: owned text"},
      {[] { std::terminate(); }, "terminate called without an active exception"},
  };
  // An exception that leaves a thread's function ends in std::terminate, so each payload reaches
  // the hook without a handler in between.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Records are appended, so the previous case's record must go before expect_one_record can
    // match again.
    std::filesystem::remove(home.app_data() / "logs/crash.log");
    EXPECT_EXIT(
        {
          install_panic_hook();
          std::thread(c.thrower).join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    expect_one_record("unknown", c.message);
  }
}

// Holds the line number of fatal_here, counted from this line. The two lines must stay adjacent:
// even a comment between them would make the expected location wrong.
constexpr unsigned kFatalLine = __LINE__ + 1;
[[noreturn]] void fatal_here() { fatal("async run time could not start\nerror: no threads"); }

TEST_F(CrashRecord, FatalRecordsTheCallersSourceLocation) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        fatal_here();
      },
      ::testing::KilledBySignal(SIGABRT), "fatal error at .*crash_test\\.cpp:.*async run time could not start");
  // The path prefix and the column depend on the build, so the location is first taken from the
  // log and checked by pattern. It is then passed on as the exact value for the check of the whole
  // record.
  const std::string log = crash_log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("location: ([^\n]*)\n"))) << log;
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(".*tests/diagnostics/crash_test\\.cpp:" +
                                                         std::to_string(kFatalLine) + ":[0-9]+")))
      << m[1].str();
  expect_one_record(m[1].str(), "async run time could not start error: no threads");
}

// The child must die of the signal it got, not of a general abort, so the handler has to let the
// signal take effect after writing. SIGABRT needs care: fatal and uncaught exceptions also end in
// it, yet the tests above allow them just their own record.
TEST_F(CrashRecord, FatalSignalsGiveOneRecordEachAndKeepTheirSignal) {
  struct Case {
    int signal;
    const char* name;
    void (*trigger)();
  } cases[] = {
      {SIGSEGV, "SIGSEGV",
       [] {
         // A real fault: the faulting instruction runs again after the handler.
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       }},
      {SIGABRT, "SIGABRT", [] { std::abort(); }},
      {SIGBUS, "SIGBUS", [] { std::raise(SIGBUS); }},
      {SIGILL, "SIGILL", [] { std::raise(SIGILL); }},
      {SIGFPE, "SIGFPE", [] { std::raise(SIGFPE); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.app_data() / "logs/crash.log");
    EXPECT_EXIT(
        {
          install_panic_hook();
          c.trigger();
        },
        ::testing::KilledBySignal(c.signal), "");
    expect_one_record("unknown", std::string("fatal signal ") + c.name);
  }
}

// The signal is raised on a second thread while the main thread waits in join, so the handler must
// work outside the main thread.
TEST_F(CrashRecord, SignalFromAnotherThreadIsRecorded) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { std::raise(SIGSEGV); }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  expect_one_record("unknown", "fatal signal SIGSEGV");
}

TEST_F(CrashRecord, RecordsAppendAcrossCrashes) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EXIT(
        {
          install_panic_hook();
          fatal("again");
        },
        ::testing::KilledBySignal(SIGABRT), "");
  }
  const std::string log = crash_log();
  // Two records of four lines each give 8 newlines; overwriting the file would leave 4.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
}

TEST_F(CrashRecord, UnwritableLogsDirectoryStillAborts) {
  // A regular file takes the name of the logs directory, so no crash log can be created below it.
  // The message must still reach standard error and the process must still abort.
  quorva::testing::write_file(home.app_data() / "logs", "not a directory");
  EXPECT_EXIT(
      {
        install_panic_hook();
        fatal("nowhere to write");
      },
      ::testing::KilledBySignal(SIGABRT), "nowhere to write");
}

}  // namespace
}  // namespace quorva::diagnostics
