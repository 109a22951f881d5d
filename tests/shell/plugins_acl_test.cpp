/*
 * Pins down which plugin commands a page may call and what becomes of each call. The first two
 * tests ask the ACL functions directly, for the make-up of the allow list and for single decisions
 * by command key, window and origin. The last one sends calls through the router's dispatch, which
 * applies the same rules and then either answers the call itself or hands it back for the shell to
 * carry out.
 */
#include "shell/plugins/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "runtime/io_runtime.hpp"
#include "shell/plugins/router.hpp"
#include "support/recording_shell_control.hpp"

namespace quorva::shell::plugins::acl {
namespace {

TEST(Acl, TheAllowListHas122OperationsGrantedByPlugin) {
  const auto list = allowed_operations();
  EXPECT_EQ(list.size(), 122u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  // Equal entries are certain to be neighbours only in a sorted list, so this finds every
  // duplicate only while the check before it holds.
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  std::map<std::string_view, int> per_plugin;
  // The text before the bar is the plugin's name. An entry without a bar would be counted under
  // its whole text and fail the comparison below.
  for (auto op : list) per_plugin[op.substr(0, op.find('|'))]++;
  // These counts add up to the 122 above, so granting one more operation means raising both.
  // Swapping an operation of one plugin for one of another keeps the total and shows only here.
  EXPECT_EQ(per_plugin, (std::map<std::string_view, int>{
                            {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"opener", 2}, {"path", 8},
                            {"process", 1}, {"resources", 1}, {"store", 14}, {"tray", 12}, {"updater", 4},
                            {"webview", 4}, {"window", 37}}));
}

// All three inputs must match exactly: window Main is refused where main passes, and a trailing
// space or a second bar spoils a granted key.
TEST(Acl, DecidesByCommandKeyWindowAndOrigin) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:window|close", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_always_on_top", "main", true, false},
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:shell|open", "main", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:store|set", "main", true, true},
      {"plugin:fs|read_file", "main", true, false},
      // Another window, or remote content, gets nothing.
      {"plugin:window|close", "settings", true, false},
      {"plugin:window|close", "Main", true, false},
      {"plugin:window|close", "main", false, false},
      // Malformed keys.
      {"plugin:window", "main", true, false},
      {"window|close", "main", true, false},
      {"plugin:|close", "main", true, false},
      {"plugin:window|", "main", true, false},
      {"plugin:Window|close", "main", true, false},
      {"plugin:window|close ", "main", true, false},
      {"plugin:window|close|x", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(c.key, c.window, c.local), c.allowed) << c.key << " from " << c.window << " local " << c.local;
  }
  EXPECT_EQ(refusal_text("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

TEST(PluginRouter, RefusesWithTheAclTextAndHandsOtherAllowedOperationsBack) {
  runtime::IoRuntime runtime(1);
  // The services are left empty, which is what leaves the granted store call below without an
  // implementation.
  PluginRouter router(runtime, PluginServices{});
  testing::PendingPluginCall refused("plugin:window|set_size", R"({"width":1})");
  EXPECT_EQ(router.dispatch(refused.call), PluginRouter::Route::answered);
  // A wait of zero passes only if dispatch had answered by the time it returned.
  ASSERT_TRUE(refused.answered_within(std::chrono::milliseconds(0)));
  auto a = refused.answer.get();
  EXPECT_FALSE(a.ok);
  // The answer is a JSON string, so the quotation marks belong to the expected text.
  EXPECT_EQ(a.json, R"("Command plugin:window|set_size not allowed by ACL")");

  testing::PendingPluginCall close("plugin:window|close");
  // For to_shell the router must leave the call unanswered, since the shell still has to answer it
  // through respond.
  EXPECT_EQ(router.dispatch(close.call), PluginRouter::Route::to_shell);
  EXPECT_FALSE(close.answered_within(std::chrono::milliseconds(0)));
  EXPECT_TRUE(close.call.respond);  // untouched for the GTK layer

  // A granted operation whose implementation is missing answers the one fixed error.
  testing::PendingPluginCall store("plugin:store|get", R"({"path":"a.json","key":"k"})");
  EXPECT_EQ(router.dispatch(store.call), PluginRouter::Route::answered);
  ASSERT_TRUE(store.answered_within(std::chrono::milliseconds(0)));
  EXPECT_EQ(store.answer.get().json, R"({"kind":"not_implemented"})");
  EXPECT_EQ(not_built_answer().json, R"({"kind":"not_implemented"})");
  EXPECT_FALSE(not_built_answer().ok);
}

}  // namespace
}  // namespace quorva::shell::plugins::acl
