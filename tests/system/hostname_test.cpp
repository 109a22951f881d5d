// The device host name: the order of its four sources, each source's reading rules and the cleaning.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_home.hpp"
#include "system/hostname.hpp"

namespace quorva::system::hostname {
namespace {

using quorva::testing::ScopedEnv;
using quorva::testing::TempDir;
using quorva::testing::write_file;

// Every source pointed into a temporary directory; each starts absent.
class Hostname : public ::testing::Test {
 protected:
  // Only the paths and the variable's name are set here; no file is created, so a test brings in
  // just the sources it writes.
  Hostname() {
    sources.machine_info = dir.path() / "machine-info";
    sources.hostname_file = dir.path() / "hostname";
    sources.hostname_program = (dir.path() / "hostname-program").string();
    sources.env_var = "QUORVA_TEST_HOSTNAME";
  }

  // A stand-in for the `hostname` program that prints `output` and exits with `status`.
  void program_prints(std::string_view output, int status = 0) {
    // The output sits between single quotes in the script, so it must not contain one itself; '%s'
    // keeps printf from interpreting percent signs or backslashes in it.
    std::string script = "#!/bin/sh\nprintf '%s' '";
    script += output;
    script += "'\nexit " + std::to_string(status) + "\n";
    write_file(sources.hostname_program, script);
    ::chmod(sources.hostname_program.c_str(), 0755);
  }

  TempDir dir;
  HostnameSources sources;
  // Unset for each test and restored afterwards. A test that needs a value nests a second
  // ScopedEnv, which goes back to unset when it ends.
  ScopedEnv env{"QUORVA_TEST_HOSTNAME", std::nullopt};
};

TEST_F(Hostname, PrettyHostnameQuotedWithSpaceAndApostrophe) {
  // Indentation, the carriage return and the outer quotes must go, while the apostrophe inside
  // stays. The second file holds another name to show that machine-info comes first.
  write_file(sources.machine_info, "ICON_NAME=computer\r\n  PRETTY_HOSTNAME=\"Ana's Laptop\"  \r\nCHASSIS=laptop\n");
  write_file(sources.hostname_file, "other\n");
  EXPECT_EQ(device_hostname(sources), "Ana's Laptop");
}

TEST_F(Hostname, MachineInfoLineRules) {
  struct Case {
    const char* content;
    const char* expected;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"\"\n", "plain-host"},                            // empty value: next source
      {"PRETTY_HOSTNAME=\"\"\nPRETTY_HOSTNAME=Second\n", "Second"},       // the search goes on
      {"pretty_hostname=lower\n", "plain-host"},                           // exact case
      {"PRETTY_HOSTNAME =spaced\n", "plain-host"},                         // no space before "="
      {"PRETTY_HOSTNAME='  Studio PC  '\n", "Studio PC"},                  // trimmed again inside quotes
      {"PRETTY_HOSTNAME=\"'\"mixed\"'\"\n", "mixed"},                      // every quote at both ends
      {"PRETTY_HOSTNAME=\xff\xfe\n", "plain-host"},                        // not UTF-8: file skipped
  };
  // The next source in line: a case expecting "plain-host" shows that machine-info gave nothing.
  write_file(sources.hostname_file, "plain-host\n");
  for (const auto& c : cases) {
    write_file(sources.machine_info, c.content);
    EXPECT_EQ(device_hostname(sources), c.expected) << c.content;
  }
}

TEST_F(Hostname, HostnameFileFullyQualifiedGivesFirstLabel) {
  write_file(sources.hostname_file, "  box.lan.example.com\n");
  // A different name from a later source, so a wrong order would show in the result.
  program_prints("from-program");
  EXPECT_EQ(device_hostname(sources), "box");
}

TEST_F(Hostname, ProgramOutputWhenBothFilesAreUnusable) {
  write_file(sources.machine_info, "");
  // Only white space counts as no name, so the search moves on to the program.
  write_file(sources.hostname_file, " \n");
  program_prints("  workstation.local\n", 1);  // the exit status is not looked at
  EXPECT_EQ(device_hostname(sources), "workstation");
}

TEST_F(Hostname, EnvironmentIsTheLastSource) {
  // Neither file nor the program exists yet, so the search gets as far as the variable.
  ScopedEnv value("QUORVA_TEST_HOSTNAME", "env-box.example");
  EXPECT_EQ(device_hostname(sources), "env-box");
  program_prints("\xff\xfe");  // invalid UTF-8 output skips the program
  EXPECT_EQ(device_hostname(sources), "env-box");
}

TEST_F(Hostname, WhiteSpaceOnlyEnvironmentValueCleansToTheFallback) {
  ScopedEnv value("QUORVA_TEST_HOSTNAME", "   ");
  EXPECT_EQ(device_hostname(sources), "Quorva Desktop");
}

TEST_F(Hostname, NothingUsableGivesTheFallback) { EXPECT_EQ(device_hostname(sources), "Quorva Desktop"); }

TEST_F(Hostname, HangingProgramIsKilledAndSkipped) {
  // exec puts sleep in the shell's place, so killing the started process ends the sleep itself and
  // leaves no child behind.
  write_file(sources.hostname_program, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(sources.hostname_program.c_str(), 0755);
  sources.program_timeout = std::chrono::milliseconds(200);
  ScopedEnv value("QUORVA_TEST_HOSTNAME", "patient");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_hostname(sources), "patient");
  // Far above the 200 ms limit, to allow for a slow machine, yet well below the 30 s the program
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HostnameClean, Rules) {
  const std::string hundred(100, 'a');
  const std::string sixty_three(63, 'b');
  // In the "bell" case the literal is split because the e of "end" is a hex digit and would be
  // read as part of \x7f. In the "trailing" case the dot cuts off "rest", and the wide space
  // U+3000 left at the end is trimmed as well.
  struct Case {
    std::string candidate;
    std::string expected;
  } cases[] = {
      {"@user@host.example", "user"},
      {"me@box", "me"},
      {"@", "Quorva Desktop"},
      {hundred, std::string(64, 'a')},
      {"left\tright", "leftright"},
      {"bell\x07\x7f" "end", "bellend"},
      {sixty_three + "\u732b\u732b", sixty_three + "\u732b"},  // the copy stops at 64 bytes or more: 66 here
      {"  spaced name  ", "spaced name"},
      {"trailing \u3000.rest", "trailing"},
      {"", "Quorva Desktop"},
      {"\t\n", "Quorva Desktop"},
      {"caf\u00e9-\u732b", "caf\u00e9-\u732b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.candidate), c.expected) << c.candidate;
}

TEST(HostnameClean, RealSourcesGiveANonEmptyShortName) {
  const std::string name = device_hostname();
  EXPECT_FALSE(name.empty());
  // The copy stops once it holds 64 bytes or more, so at 63 bytes it may still take a character of
  // 4 bytes in UTF-8: 63 + 4 = 67.
  EXPECT_LE(name.size(), 67u);
  EXPECT_EQ(name.find('.'), std::string::npos);
}

}  // namespace
}  // namespace quorva::system::hostname
