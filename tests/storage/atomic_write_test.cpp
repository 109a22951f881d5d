#include "storage/atomic_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace quorva::storage::atomic_write {
namespace {

using testing::read_file;
using testing::TempDir;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, TemporaryNamesCountUp) {
  auto a = unique_tmp_path("/x/settings.json");
  auto b = unique_tmp_path("other");
  const std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(a.filename().string().starts_with("settings.json." + pid + "."));
  EXPECT_EQ(a.parent_path(), "/x");
  EXPECT_EQ(b.parent_path(), "");
  auto seq = [&](const std::filesystem::path& p, std::string_view stem) {
    auto s = p.filename().string();
    s = s.substr(stem.size() + 1 + pid.size() + 1);
    return std::stoull(s.substr(0, s.size() - 4));
  };
  EXPECT_EQ(seq(b, "other"), seq(a, "settings.json") + 1);
  EXPECT_EQ(unique_tmp_path("/a/..").filename().string().substr(0, 1), ".");
}

TEST(AtomicWrite, WritesAndReplacesLeavingNoTemporaries) {
  TempDir dir;
  const auto target = dir.path() / "deep" / "er" / "file.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(write_atomic(target, std::string("bin\0ary", 7)));
  EXPECT_EQ(read_file(target), std::string("bin\0ary", 7));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file.json"});
}

TEST(AtomicWrite, BareFileNameLandsInCurrentDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = write_atomic("bare.txt", "x");
  std::filesystem::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(dir.path() / "bare.txt"), "x");
}

TEST(AtomicWrite, DirectoryAtTargetFailsCleanly) {
  TempDir dir;
  const auto target = dir.path() / "taken";
  std::filesystem::create_directory(target);
  testing::write_file(target / "inside", "keep");
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicWrite, FileInPlaceOfParentFails) {
  TempDir dir;
  testing::write_file(dir.path() / "plain", "x");
  auto r = write_atomic(dir.path() / "plain" / "child", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace quorva::storage::atomic_write
