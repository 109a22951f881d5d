/*
 * Checks the key-value stores kept as JSON files in one data directory, from the rules for their
 * names up to the calls a page makes. The fixture gives each test an empty directory and a
 * registry over it. A second registry on the same directory plays the part of the next program
 * start, because it has to load from disk what the first one wrote. The last test sends the same
 * operations through the plugin router and compares the JSON answers.
 */
#include "shell/plugins/store.hpp"

#include <gtest/gtest.h>

#include "runtime/io_runtime.hpp"
#include "shell/plugins/router.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell::plugins::store {
namespace {

using namespace std::chrono_literals;
using PendingCall = testing::PendingPluginCall;

TEST(StoreName, OnlyPlainFileNamesInTheDataDirectory) {
  const std::filesystem::path dir = "/data/com.quorva.desktop";
  for (std::string_view name : {"prefs.json", "a.b.json", "window-state", "ünïcode.json", "x"}) {
    // The result must stay directly inside dir with its name unchanged, so both halves of the path
    // are compared.
    auto p = store_path(dir, name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->parent_path(), dir);
    EXPECT_EQ(p->filename(), name);
  }
  // 255 bytes is the longest name accepted; the table below has the same name with 256 bytes
  // refused.
  EXPECT_TRUE(store_path(dir, std::string(255, 'a')));

  // The names are std::string so that one can hold a NUL: the eight bytes of nul, NUL, byte need
  // an explicit length, as a plain C string would end after three.
  struct Case {
    std::string name;
    StoreError::Kind kind;
  } refused[] = {
      {"", StoreError::Kind::invalid_name},
      {".", StoreError::Kind::invalid_name},
      {"..", StoreError::Kind::invalid_name},
      {"../settings.json", StoreError::Kind::invalid_name},
      {"a/b.json", StoreError::Kind::invalid_name},
      {"/etc/passwd", StoreError::Kind::invalid_name},
      {".hidden.json", StoreError::Kind::invalid_name},
      {"a..b", StoreError::Kind::invalid_name},
      {"back\\slash", StoreError::Kind::invalid_name},
      {std::string("nul\0byte", 8), StoreError::Kind::invalid_name},
      {"line\nbreak", StoreError::Kind::invalid_name},
      {"\xff\xfe.json", StoreError::Kind::invalid_name},
      {std::string(256, 'a'), StoreError::Kind::invalid_name},
      // The application's own files in the same directory.
      {"settings.json", StoreError::Kind::reserved_name},
      {"downloads-state.json", StoreError::Kind::reserved_name},
  };
  // The kind is compared too, so a reserved file name must not be reported as a malformed one.
  for (const auto& c : refused) {
    auto p = store_path(dir, c.name);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().kind, c.kind) << c.name;
  }
}

class StoreTest : public ::testing::Test {
 protected:
  // Declared before stores_, whose initialiser reads its path, and destroyed after it.
  testing::TempDir dir_;
  StoreRegistry stores_{dir_.path()};
};

TEST_F(StoreTest, ChangesAreWrittenThroughAndReadBackByTheNextStart) {
  ASSERT_TRUE(stores_.set("prefs.json", "theme", "dark"));
  ASSERT_TRUE(stores_.set("prefs.json", "zoom", 1.25));
  ASSERT_TRUE(stores_.set("prefs.json", "panels", nlohmann::json::parse(R"({"left":true})")));
  // Both sides are parsed, so the check depends on the content and not on spacing or key order in
  // the file.
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(dir_.path() / "prefs.json")),
            nlohmann::json::parse(R"({"panels":{"left":true},"theme":"dark","zoom":1.25})"));
  // Nothing but the store file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

  // Has nothing in memory yet, so its answers must come from the file that stores_ wrote.
  StoreRegistry next_start(dir_.path());
  EXPECT_EQ(next_start.get("prefs.json", "theme").value(), std::optional<nlohmann::json>("dark"));
  // A missing key is a success holding an empty optional, not an error; value() would throw on an
  // error.
  EXPECT_EQ(next_start.get("prefs.json", "missing").value(), std::optional<nlohmann::json>());
  EXPECT_EQ(next_start.length("prefs.json"), 3u);
  // The keys come back sorted, not in the order theme, zoom, panels in which they were set.
  EXPECT_EQ(next_start.keys("prefs.json"), (std::vector<std::string>{"panels", "theme", "zoom"}));
  // The result tells whether the key was there: true for the first removal and false for the
  // second, which is still no error.
  EXPECT_EQ(next_start.remove("prefs.json", "zoom"), true);
  EXPECT_EQ(next_start.remove("prefs.json", "zoom"), false);
  EXPECT_EQ(next_start.has("prefs.json", "zoom"), false);
  // Clearing keeps the file and writes an empty object into it.
  ASSERT_TRUE(next_start.clear("prefs.json"));
  EXPECT_EQ(testing::read_file(dir_.path() / "prefs.json"), "{}");
}

TEST_F(StoreTest, ReloadPicksUpTheFileAndABrokenFileChangesNothing) {
  ASSERT_TRUE(stores_.set("s.json", "a", 1));
  EXPECT_EQ(stores_.is_loaded("s.json"), true);
  // Asking about a store must not load it, and one never used counts as not loaded.
  EXPECT_EQ(stores_.is_loaded("other.json"), false);

  testing::write_file(dir_.path() / "s.json", R"({"a":2,"b":3})");
  EXPECT_EQ(stores_.get("s.json", "a").value(), std::optional<nlohmann::json>(1));  // the memory copy until reload
  ASSERT_TRUE(stores_.reload("s.json"));
  EXPECT_EQ(stores_.get("s.json", "a").value(), std::optional<nlohmann::json>(2));

  // An array and a string are valid JSON but no objects, and the middle text is cut short; all
  // three are reported as the same kind.
  for (const char* broken : {"[1,2]", "{\"a\":", "\"text\""}) {
    testing::write_file(dir_.path() / "s.json", broken);
    auto r = stores_.reload("s.json");
    ASSERT_FALSE(r) << broken;
    EXPECT_EQ(r.error().kind, StoreError::Kind::not_an_object);
    // The value 3 comes from the last good reload, which shows that a failed reload leaves the
    // memory copy whole.
    EXPECT_EQ(stores_.get("s.json", "b").value(), std::optional<nlohmann::json>(3));
  }
  // A store whose file is broken cannot be opened, and nothing overwrites the file.
  StoreRegistry fresh(dir_.path());
  // This registry has to load the file before it can set a key, so the load error must stop the
  // write. The file still holds the last text of the loop above.
  EXPECT_FALSE(fresh.set("s.json", "a", 9));
  EXPECT_EQ(testing::read_file(dir_.path() / "s.json"), "\"text\"");
}

TEST_F(StoreTest, ALinkUnderAStoreNameIsNotFollowed) {
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.json", R"({"token":"x"})");
  // The link's name is a valid store name and its target is valid JSON, so only its being a link
  // can cause the refusal.
  std::filesystem::create_symlink(outside.path() / "secret.json", dir_.path() / "linked.json");
  auto r = stores_.get("linked.json", "token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::unreadable);
}

TEST_F(StoreTest, PageCallsGoThroughTheRouterInOrder) {
  runtime::IoRuntime runtime(1);
  PluginRouter router(runtime, PluginServices{std::make_shared<StoreRegistry>(dir_.path()), nullptr, nullptr, {}});
  // Dispatches one call and hands back its pending answer without waiting for it. The heap object
  // stays at one address while the vector of calls grows.
  auto run = [&](std::string op, std::string args, std::string window = "main") {
    auto pending = std::make_unique<PendingCall>("plugin:store|" + op, std::move(args), std::move(window));
    EXPECT_EQ(router.dispatch(pending->call), PluginRouter::Route::answered);
    return pending;
  };
  // Dispatched back to back; each sees the ones before it.
  std::vector<std::unique_ptr<PendingCall>> calls;
  calls.push_back(run("load", R"({"path":"ui.json"})"));
  calls.push_back(run("set", R"({"path":"ui.json","key":"sidebar","value":{"open":true}})"));
  // Stores a JSON null over the object. The key still exists afterwards, so has answers true,
  // length answers 1 and entries lists it with null.
  calls.push_back(run("set", R"({"path":"ui.json","key":"sidebar","value":null})"));
  calls.push_back(run("get", R"({"path":"ui.json","key":"sidebar"})"));
  calls.push_back(run("has", R"({"path":"ui.json","key":"sidebar"})"));
  calls.push_back(run("entries", R"({"path":"ui.json"})"));
  calls.push_back(run("length", R"({"path":"ui.json"})"));
  calls.push_back(run("delete", R"({"path":"ui.json","key":"sidebar"})"));
  // Still answers with the store's name after its last key was deleted: an empty store stays open.
  calls.push_back(run("get_store", R"({"path":"ui.json"})"));
  calls.push_back(run("set", R"({"path":"../escape.json","key":"k","value":1})"));
  // Leaving value out is an error, unlike the explicit null above, so the two cases must be told
  // apart when the arguments are read.
  calls.push_back(run("set", R"({"path":"ui.json","key":"k"})"));
  calls.push_back(run("get", R"({"key":"k"})"));
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, R"("ui.json")"},
      {true, "null"},
      {true, "null"},
      {true, "null"},
      {true, "true"},
      {true, R"([["sidebar",null]])"},
      {true, "1"},
      {true, "true"},
      {true, R"("ui.json")"},
      {false, R"("store name must be a plain file name")"},
      {false, R"("command plugin:store|set missing required key value")"},
      {false, R"("command plugin:store|get missing required key path")"},
  };
  // Each answer is compared at the index of its call, so calls and expected must be kept in step.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(calls[i]->answered_within(10s)) << i;
    auto a = calls[i]->answer.get();
    EXPECT_EQ(a.ok, expected[i].first) << i;
    EXPECT_EQ(a.json, expected[i].second) << i;
  }
  // The refused name would have landed one level above the data directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "escape.json"));

  // Another window gets no store at all.
  auto refused = run("get", R"({"path":"ui.json","key":"k"})", "popup");
  // With no time allowed, the refusal must already be there when dispatch returns. The route is
  // still answered, as run checks.
  ASSERT_TRUE(refused->answered_within(0ms));
  EXPECT_EQ(refused->answer.get().json, R"("Command plugin:store|get not allowed by ACL")");
}

}  // namespace
}  // namespace quorva::shell::plugins::store
