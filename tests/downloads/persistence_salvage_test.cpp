// A damaged state file of paused downloads costs only its damaged entries, and is kept beside itself.

#include <gtest/gtest.h>

#include <filesystem>

#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "storage/atomic_write.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

namespace fs = std::filesystem;
namespace dp = persistence;

TEST(StateFileSalvage, EntryByEntryAsATable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> restored;  // ids
    std::optional<std::vector<dp::LostEntry>> lost;
  };
  const std::string good = R"({"id":"o-r-a.gguf","model_ref":"o/r:a.gguf","bytes_downloaded":10,"kind":"gguf"})";
  const std::vector<Case> cases = {
      {"whole", R"({"version":1,"paused":[)" + good + "]}", {"o-r-a.gguf"}, std::nullopt},
      {"one entry with a count that is text",
       R"({"version":1,"paused":[)" + good +
           R"(,{"id":"o-r-b.gguf","model_ref":"o/r:b.gguf","bytes_downloaded":"3 kB"}]})",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{"o-r-b.gguf", "o/r:b.gguf"}}},
      {"an entry without its id, then a good one",
       R"({"paused":[{"model_ref":"o/r:c.gguf","bytes_downloaded":5},)" + good + "]}",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{"", "o/r:c.gguf"}}},
      {"a key given twice at the root keeps the entries of the first",
       R"({"version":1,"paused":[)" + good + R"(],"paused":[]})",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{}},
      {"cut short: the ids its text names",
       R"({"version":1,"paused":[)" + good + R"(,{"id" : "o-r-d.gguf","model_ref":"o/r:d.g)",
       {},
       std::vector<dp::LostEntry>{{"o-r-a.gguf", ""}, {"o-r-d.gguf", ""}}},
      {"not an object", "[1,2]", {}, std::vector<dp::LostEntry>{}},
      {"another version is left alone", R"({"version":2,"paused":"later"})", {}, std::nullopt},
      {"empty", " \n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = dp::salvage_text(c.text);
    std::vector<std::string> ids;
    for (const auto& e : got.entries) ids.push_back(e.id);
    EXPECT_EQ(ids, c.restored);
    EXPECT_EQ(got.lost, c.lost);
  }
}

TEST(StateFileSalvage, TheDamagedFileIsKeptAsideNeverOverAnEarlierCopy) {
  quorva::testing::TempDir dir;
  const fs::path path = dir.path() / "downloads-state.json";
  std::vector<fs::path> kept;
  for (const char* text : {"{damaged", "{damaged again"}) {
    write_file(path, text);
    auto moved = storage::atomic_write::keep_aside(path, "unreadable");
    ASSERT_TRUE(moved.has_value());
    ASSERT_TRUE(moved->has_value());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ((*moved)->parent_path(), dir.path());
    EXPECT_TRUE((*moved)->filename().native().starts_with("downloads-state.json.unreadable-"));
    EXPECT_EQ(read_file(**moved), text);
    kept.push_back(**moved);
  }
  EXPECT_NE(kept[0], kept[1]);
  // A file that is gone has nothing to keep.
  auto none = storage::atomic_write::keep_aside(path, "unreadable");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quorva::downloads::testing
