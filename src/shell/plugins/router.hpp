#pragma once
// The page's calls of shell operations ("plugin:<plugin>|<command>"). Each call is first checked against
// the access-control list; a refused call is answered "Command <key> not allowed by ACL" and nothing runs.
// The store, opener, updater and process operations are carried out here; every other allowed operation
// (window, event, app, path, webview, menu, tray, image, resources) goes back to the GTK layer, which runs
// the ones it implements and answers not_built_answer() for the rest.
//
// Arguments (a JSON object) and answers:
//   store|load {path} -> path            store|get_store {path} -> path or null (not loaded)
//   store|get {path, key} -> value/null  store|has {path, key} -> bool
//   store|set {path, key, value} -> null store|delete {path, key} -> bool (it existed)
//   store|keys / values / entries ([key, value] pairs) / length {path}
//   store|clear / reset / save / reload {path} -> null
//   opener|open_url {url} -> null        opener|reveal_item_in_dir {path} -> null
//   updater|check {} -> null (none) or {"version", "current_version"}
//   updater|download / install / download_and_install {} -> {"version", "path"}
//   process|restart {} -> does not answer when it succeeds
// Failures are rejected with a JSON string: the operation's error text, or the argument error of the
// command table's form ("invalid args `path` for command `plugin:store|get`: ...").

#include <functional>
#include <memory>
#include <string>

#include "runtime/io_runtime.hpp"
#include "shell/page_bridge.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/updater.hpp"

namespace quorva::shell::plugins {

// The one answer for an allowed shell operation that this build does not implement: rejected with
// {"kind":"not_implemented"}, the same value as an application command whose body is not built.
CallAnswer not_built_answer();

struct PluginServices {
  std::shared_ptr<store::StoreRegistry> stores;
  std::shared_ptr<opener::Launcher> launcher;
  std::shared_ptr<updater::Updater> updater;
  // Runs the process restart (process::restart with the state's child slot and the shell's control) and
  // returns only when it failed, with the reason. Called on the main thread.
  std::function<std::string()> restart;
};

class PluginRouter {
 public:
  // `runtime` runs the opener and updater work (on its blocking pool) and must outlive the router.
  PluginRouter(runtime::IoRuntime& runtime, PluginServices services);
  ~PluginRouter();

  enum class Route {
    answered,  // refused or carried out here; the call's responder is used (now or later)
    to_shell,  // allowed and not ours: the call is untouched
  };

  // A call the page bridge has split into plugin and command. Main thread.
  Route dispatch(page_bridge::PluginCall& call);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::shell::plugins
