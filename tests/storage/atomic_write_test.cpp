/*
 * Pins what an atomic write leaves on disk: the new content at the target after success, the old
 * state after a failure, and no temporary beside it either way. The temporary's name (target,
 * process id, sequence number, .tmp) links the two halves, because unique_tmp_path makes such
 * names and remove_stale_tmp later finds leftovers by the same pattern. The sweep also takes a
 * cutoff time, so a write still in flight survives it.
 */
#include "storage/atomic_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_home.hpp"

namespace quorva::storage::atomic_write {
namespace {

using testing::read_file;
using testing::TempDir;

// Lists direct children only, directories and symlinks included. They are sorted because
// directory_iterator gives no fixed order and the tests compare whole vectors.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, TemporaryNamesCountUp) {
  // Nothing may ask for another temporary name between these two calls, or the check that b
  // follows a by one fails.
  auto a = unique_tmp_path("/x/settings.json");
  auto b = unique_tmp_path("other");
  const std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(a.filename().string().starts_with("settings.json." + pid + "."));
  EXPECT_EQ(a.parent_path(), "/x");
  EXPECT_EQ(b.parent_path(), "");
  auto seq = [&](const std::filesystem::path& p, std::string_view stem) {
    auto s = p.filename().string();
    // Cuts the target name, the process id and their dots, then the four characters of ".tmp".
    // With process id 4242, "settings.json.4242.7.tmp" loses 13 + 1 + 4 + 1 characters, and
    // "7.tmp" becomes 7.
    s = s.substr(stem.size() + 1 + pid.size() + 1);
    return std::stoull(s.substr(0, s.size() - 4));
  };
  // The sequence is shared by different targets, not kept per file name.
  EXPECT_EQ(seq(b, "other"), seq(a, "settings.json") + 1);
  EXPECT_EQ(unique_tmp_path("/a/..").filename().string().substr(0, 1), ".");
}

TEST(AtomicWrite, WritesAndReplacesLeavingNoTemporaries) {
  TempDir dir;
  // Neither "deep" nor "er" exists yet, so the write has to create the missing parents itself.
  const auto target = dir.path() / "deep" / "er" / "file.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  // The length is passed because the literal holds a NUL, where a plain C string would end after
  // "bin". The 7 is 3 + 1 + 3 bytes.
  ASSERT_TRUE(write_atomic(target, std::string("bin\0ary", 7)));
  EXPECT_EQ(read_file(target), std::string("bin\0ary", 7));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file.json"});
}

TEST(AtomicWrite, BareFileNameLandsInCurrentDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A bare name has an empty parent path, which has to mean the current directory.
  auto r = write_atomic("bare.txt", "x");
  // The current directory belongs to the whole process, so it is put back before the ASSERT, which
  // could leave the test early.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(dir.path() / "bare.txt"), "x");
}

TEST(AtomicWrite, DirectoryAtTargetFailsCleanly) {
  TempDir dir;
  const auto target = dir.path() / "taken";
  std::filesystem::create_directory(target);
  testing::write_file(target / "inside", "keep");
  // A file cannot be renamed over a directory. The write has to report that, keep the directory's
  // content and remove its own temporary.
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicWrite, FileInPlaceOfParentFails) {
  TempDir dir;
  testing::write_file(dir.path() / "plain", "x");
  // The parent exists but is a regular file, so no directory can be made there and no temporary
  // can be placed in it.
  auto r = write_atomic(dir.path() / "plain" / "child", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace quorva::storage::atomic_write

namespace quorva::storage::atomic_write {
namespace {

TEST(StaleTemporaries, OnlyThisModulesNamePatternCounts) {
  struct Case {
    std::string_view name;
    bool ours;
  } cases[] = {
      {"settings.json.4242.7.tmp", true},
      {"x.1.0.tmp", true},
      {".hidden.1.2.tmp", true},
      {"settings.json.4242.tmp", false},      // no sequence
      {".1.2.tmp", false},                    // no target name
      {"settings.json.42a.7.tmp", false},
      {"settings.json.4242.7.TMP", false},
      {"settings.json.4242.7.tmp.part", false},
      {"settings.json.4242..tmp", false},
      {"model.gguf.part", false},
      {"notes.tmp", false},
      {"a.123456789012345678901.1.tmp", false},  // not a process id
  };
  // A match needs a non-empty target name, two all-digit parts and a lower-case ".tmp" at the very
  // end.
  for (const auto& c : cases) EXPECT_EQ(is_tmp_name(c.name), c.ours) << c.name;
  EXPECT_EQ(tmp_target_name("settings.json.4242.7.tmp"), "settings.json");
  // A user's own file can fit the pattern too, as the year here passes for a process id. That is
  // why remove_stale_tmp also accepts a filter on target names.
  EXPECT_EQ(tmp_target_name("report.2024.1.tmp"), "report");
  EXPECT_EQ(tmp_target_name("notes.tmp"), std::nullopt);
}

// A write killed between its write and its rename: the start removes what it left, nothing else.
TEST(StaleTemporaries, OlderOnesOfThePatternGoEverythingElseStays) {
  TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(1);
  auto make = [&](const std::string& name, std::filesystem::file_time_type when) {
    testing::write_file(dir.path() / name, "x");
    // Set after the write, since writing would move the modification time back to the present.
    std::filesystem::last_write_time(dir.path() / name, when);
  };
  make("settings.json.4242.7.tmp", old);
  make("model.gguf.json.99.0.tmp", old);
  make("settings.json.4242.8.tmp", now + std::chrono::seconds(5));  // a write in flight
  make("notes.tmp", old);                                           // someone else's
  make("settings.json", old);
  std::filesystem::create_directories(dir.path() / "dir.1.2.tmp");
  std::filesystem::create_directories(dir.path() / "sub");
  make("sub/deep.json.1.2.tmp", old);                                // sub-directories are not entered
  // The link's name fits the pattern, but neither the link nor the settings file it points to may
  // go.
  std::filesystem::create_symlink(dir.path() / "settings.json", dir.path() / "link.json.1.2.tmp");

  // The two are settings.json.4242.7.tmp and model.gguf.json.99.0.tmp, the regular files directly
  // in the directory that fit the pattern and are older than the cutoff.
  EXPECT_EQ(remove_stale_tmp(dir.path(), now), 2u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dir.1.2.tmp", "link.json.1.2.tmp", "notes.tmp",
                                                             "settings.json", "settings.json.4242.8.tmp", "sub"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sub" / "deep.json.1.2.tmp"));
  EXPECT_EQ(remove_stale_tmp(dir.path() / "missing", now), 0u);

  // Told which files it writes there, only their temporaries go.
  make("settings.json.4242.9.tmp", old);
  make("report.2024.1.tmp", old);
  // The filter receives the target name without the temporary's suffix. Sequence 9 goes,
  // report.2024.1.tmp is turned down by the filter, and sequence 8 is still newer than the cutoff,
  // so the count is 1.
  EXPECT_EQ(remove_stale_tmp(dir.path(), now, [](std::string_view name) { return name == "settings.json"; }), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "report.2024.1.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.4242.9.tmp"));
}

}  // namespace
}  // namespace quorva::storage::atomic_write
