#pragma once
// The GTK application: the window "main" from the configuration, the page bridge, the set-up hook, window
// close and the tray, and the main loop.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/app_handle.hpp"
#include "shell/app_config.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_recovery.hpp"
#include "shell/plugins/router.hpp"
#include "shell/quit.hpp"
#include "shell/setup.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::shell::gtk::application {

struct RunOptions {
  app_config::AppConfig config;
  std::shared_ptr<CommandDispatcher> commands;  // every application command the page invokes
  // Called once on the main thread when the window exists, with the handle that reaches the page.
  std::function<void(std::shared_ptr<runtime::AppHandle>)> setup;

  // The full program sets these; each is optional.
  // Builds the command dispatcher once the handle and the shell control exist (takes the place of
  // `commands`), before the page can make its first call.
  std::function<std::shared_ptr<CommandDispatcher>(std::shared_ptr<runtime::AppHandle>, std::shared_ptr<ShellControl>)>
      make_commands;
  // Builds the router of "plugin:…" shell operations (access control first); without one only the window
  // operations are granted.
  std::function<std::shared_ptr<plugins::PluginRouter>(std::shared_ptr<ShellControl>)> make_plugins;
  // The set-up hook with the GTK host, run once after the window exists; an error ends the start.
  std::function<std::expected<void, std::string>(SetupHost&, std::shared_ptr<runtime::AppHandle>,
                                                 std::shared_ptr<ShellControl>)>
      set_up;
  // Decides window close and the tray menu; without it closing the window simply closes it.
  std::shared_ptr<state::AppState> state;
  // When set, the state is still booting as the window opens: this waits for it and gives it (it becomes
  // `state`). Called once on the main thread after the window is on screen and its page is loading, before
  // the commands, the plug-ins and the set-up are built, so no page call arrives before them.
  std::function<std::shared_ptr<state::AppState>()> await_state;
  // Flushes the diagnostics log (ShellControl::flush_log).
  std::function<void()> flush_log;
  // The third end of the page's web process within this time asks the user instead of reloading.
  std::chrono::milliseconds page_ends_window = page_recovery::PageEnds::kWindow;
};

// Claims the application identifier on the session bus before the program does anything else. When
// another instance already holds it, that one is activated (its window comes forward) and the exit status
// for this process is returned; otherwise nothing, and run() goes on with the registered application.
// Without a session bus the program runs alone.
std::optional<int> hand_off_to_running_instance(const std::string& identifier);

// Runs the GTK application on the calling (main) thread until it ends; returns its exit status (0 when the
// window was closed). Registers the identifier if hand_off_to_running_instance did not already.
int run(RunOptions options);

// Where the shipped resources are: <prefix>/share/quorva-desktop/resources for a program installed as
// <prefix>/bin/<program>; otherwise (a build tree) the folder "resources" beside the program.
std::filesystem::path resource_dir_for(const std::filesystem::path& program);

}  // namespace quorva::shell::gtk::application
