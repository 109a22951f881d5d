// The model folders: read, replace, extend, shrink, rescan, and the model list with the active mark.
#include "ipc/commands/models/dirs.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "llm/server/model_files_fixture.hpp"

namespace quorva::ipc::commands::models::dirs {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ModelDirs : public testing::CommandFixture {
 protected:
  json dirs() { return ok("get_model_dirs"); }
  void set(const json& list) { ASSERT_TRUE(call("set_model_dirs", {{"dirs", list}}).ok); }
  std::string models_dir() const { return (home_.app_data() / "models").string(); }
};

TEST_F(ModelDirs, AFreshInstallationListsTheModelsFolder) {
  EXPECT_EQ(dirs(), json::array({models_dir()}));
}

TEST_F(ModelDirs, SetModelDirsChecksEveryPathAndKeepsOrderAndDuplicates) {
  struct Case {
    const char* label;
    json list;
    bool passes;
  } cases[] = {
      {"no folder", json::array(), false},
      {"a path of 4096 bytes", json::array({"/" + std::string(4095, 'm')}), true},
      {"a path of 4097 bytes", json::array({"/" + std::string(4096, 'm')}), false},
      {"a newline in the second path", json::array({"/a", "/b\nc"}), false},
      {"U+0085", json::array({"/a\xc2\x85"}), false},
      {"an empty path", json::array({""}), false},
      {"relative, missing and repeated paths are fine", json::array({"/b", "models", "/b", "/missing/x"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set(json::array({"/before"}));
    const auto answer = call("set_model_dirs", {{"dirs", c.list}});
    EXPECT_EQ(answer.ok, c.passes) << answer.json;
    if (!c.passes) {
      EXPECT_EQ(answer.json, R"({"kind":"invalid_input"})");
    }
    EXPECT_EQ(dirs(), c.passes ? c.list : json::array({"/before"}));
    EXPECT_EQ(stored().model_dirs, live().model_dirs);
  }
  EXPECT_TRUE(events_named("model_list_changed").empty());  // no scan, no event
}

TEST_F(ModelDirs, AddModelDirAppendsAPathNotListedYet) {
  set(json::array({"/a", "/b"}));
  ASSERT_TRUE(call("add_model_dir", {{"dir", "/c"}}).ok);
  EXPECT_EQ(dirs(), json::array({"/a", "/b", "/c"}));

  // The same folder spelled with a trailing or doubled separator: nothing changes, nothing is written.
  fs::remove(config::settings_path());
  for (const char* same : {"/b/", "//a", "/c//"}) {
    SCOPED_TRACE(same);
    ASSERT_TRUE(call("add_model_dir", {{"dir", same}}).ok);
  }
  EXPECT_FALSE(fs::exists(config::settings_path()));
  EXPECT_EQ(dirs(), json::array({"/a", "/b", "/c"}));

  EXPECT_EQ(kind("add_model_dir", {{"dir", "/d\te"}}), "invalid_input");
  EXPECT_EQ(kind("add_model_dir", {{"dir", ""}}), "invalid_input");
  ASSERT_TRUE(call("add_model_dir", {{"dir", "/B"}}).ok);  // letter case counts
  EXPECT_EQ(dirs(), json::array({"/a", "/b", "/c", "/B"}));
}

TEST_F(ModelDirs, RemoveModelDirNeverEmptiesTheList) {
  set(json::array({"/a", "/b"}));
  // Not listed: null, and the file is rewritten all the same.
  fs::remove(config::settings_path());
  ASSERT_TRUE(call("remove_model_dir", {{"dir", "/zzz"}}).ok);
  EXPECT_TRUE(fs::exists(config::settings_path()));
  EXPECT_EQ(dirs(), json::array({"/a", "/b"}));

  ASSERT_TRUE(call("remove_model_dir", {{"dir", "/a/"}}).ok);  // compared as paths
  EXPECT_EQ(dirs(), json::array({"/b"}));
  EXPECT_EQ(kind("remove_model_dir", {{"dir", "/b"}}), "invalid_input");
  EXPECT_EQ(kind("remove_model_dir", {{"dir", "/other"}}), "invalid_input");
  EXPECT_EQ(dirs(), json::array({"/b"}));

  // Duplicates of one folder are all removed, but not when that would leave nothing to scan.
  set(json::array({"/d", "/e", "/d"}));
  ASSERT_TRUE(call("remove_model_dir", {{"dir", "/d"}}).ok);
  EXPECT_EQ(dirs(), json::array({"/e"}));
  set(json::array({"/d", "/d"}));
  EXPECT_EQ(kind("remove_model_dir", {{"dir", "/d"}}), "invalid_input");
  EXPECT_EQ(dirs(), json::array({"/d", "/d"}));
  EXPECT_EQ(stored().model_dirs, live().model_dirs);
}

TEST_F(ModelDirs, RefreshEmitsTheScanEveryTimeAndListModelsMarksTheActiveOne) {
  const auto dir = home_.home() / "more-models";
  testing::write_file(dir / "alpha.gguf", testing::gguf_bytes());
  testing::write_file(dir / "beta.gguf", testing::gguf_bytes());
  set(json::array({dir.string()}));
  EXPECT_TRUE(events_named("model_list_changed").empty());

  // list_models reflects the new folders at once.
  auto listed = ok("list_models");
  ASSERT_EQ(listed.size(), 2u);

  *state_->active_llm_model_id->write_blocking() = listed[1]["id"].get<std::string>();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("refresh_models"), nullptr);
  const auto events = events_named("model_list_changed");
  ASSERT_EQ(events.size(), 2u);
  const auto scanned = json::parse(events[1].payload);
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_FALSE(scanned[0]["active"].get<bool>());
  EXPECT_TRUE(scanned[1]["active"].get<bool>());

  listed = ok("list_models");
  EXPECT_FALSE(listed[0]["active"].get<bool>());
  EXPECT_TRUE(listed[1]["active"].get<bool>());
  // An id that differs only in letter case marks nothing.
  auto upper = listed[1]["id"].get<std::string>();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  *state_->active_llm_model_id->write_blocking() = upper;
  for (const auto& m : ok("list_models")) EXPECT_FALSE(m["active"].get<bool>());

  // A window that is gone does not fail the command.
  app_->fail_next(1);
  EXPECT_EQ(ok("refresh_models"), nullptr);
}

}  // namespace
}  // namespace quorva::ipc::commands::models::dirs
