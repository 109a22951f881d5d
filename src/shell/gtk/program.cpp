/*
 * Assembles the desktop process: it starts logging, records a pre-flight probe, posts the state
 * boot to the async run time and hands the GTK application a set of callbacks. `run` does not wait
 * for the boot itself; the `await_state` callback does, and puts the result in a shared slot that
 * the command, plugin and set-up callbacks read. So `await_state` has to return before any of
 * those three is called. A run time that cannot be created or a boot that throws a standard
 * exception ends in `diagnostics::fatal`, not in an error returned to the caller.
 */
#include "shell/gtk/program.hpp"

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/paths.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/init.hpp"
#include "diagnostics/startup_marker.hpp"
#include "image/endpoints.hpp"
#include "image/ip_adapter.hpp"
#include "image/photomaker.hpp"
#include "preflight/probe.hpp"
#include "runtime/io_runtime.hpp"
#include "shell/app_config.hpp"
#include "shell/exit_signals.hpp"
#include "shell/frontend_assets.hpp"
#include "ipc/command_table.hpp"
#include "shell/gtk/application.hpp"
#include "shell/gtk/folder_picker.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/plugins/endpoints.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/router.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/quit.hpp"
#include "shell/setup.hpp"
#include "state/app_state.hpp"
#include "storage/layered_store.hpp"

namespace quorva::shell::gtk::program {
namespace {

// Kept for the life of the process: while the guard exists the log writer runs.
std::mutex g_log_guard_mutex;
// Empty until `run` stores a guard, and it stays empty when `diagnostics::init` gives none. Read
// and written under the mutex above.
std::optional<diagnostics::LogGuard> g_log_guard;

// Does nothing while no guard is stored. The lock is held during the flush, so a second caller
// waits for the first to finish.
void flush_log() {
  std::lock_guard lock(g_log_guard_mutex);
  if (g_log_guard) g_log_guard->flush();
}

// The one async run time: it boots the state, then runs the task commands, the shell operations' work and
// the background services. Never shut down: everything created on it stays served by it, and the process
// ends with _exit.
runtime::IoRuntime& core_runtime() {
  // The initialiser runs once even when several threads make the first call together. The object
  // is held by a plain pointer, so no destructor stops it during static destruction.
  static runtime::IoRuntime* runtime = [] {
    try {
      return new runtime::IoRuntime();
    } catch (const std::exception& e) {
      // The lambda has no value to return from here, so it relies on `fatal` not coming back.
      diagnostics::fatal(std::string("unable to create the async run time: ") + e.what());
    }
  }();
  return *runtime;
}

// Builds the services behind the page's plugin calls. The opener and the updater share one
// launcher, and the router runs on the same run time as the boot.
std::shared_ptr<shell::plugins::PluginRouter> make_plugins(const std::shared_ptr<state::AppState>& state,
                                                           std::shared_ptr<shell::ShellControl> control,
                                                           shell::plugins::Endpoints endpoints) {
  std::shared_ptr<shell::plugins::opener::Launcher> launcher = shell::plugins::opener::make_gio_launcher();
  shell::plugins::PluginServices services;
  services.stores = std::make_shared<shell::plugins::store::StoreRegistry>(config::app_data_dir());
  services.launcher = launcher;
  services.updater = std::make_shared<shell::plugins::updater::Updater>(
      std::move(endpoints), std::string(shell::plugins::kShellVersion), launcher);
  // Captures both shared pointers by value, so the state and the control stay alive for as long as
  // the router can ask for a restart.
  services.restart = [state, control] {
    return shell::plugins::process::restart(shell::QuitDownloads::of(*state), state->llama_server_child,
                                            *state->image_context, *control);
  };
  return std::make_shared<shell::plugins::PluginRouter>(core_runtime(), std::move(services));
}

// Boots the state on the run time while the main thread opens the window.
std::shared_future<std::shared_ptr<state::AppState>> start_boot(const ProgramOptions& program) {
  // Shared because the posted task can outlive this function. The future is a shared one so that
  // the `await_state` closure can hold a copy.
  auto booted = std::make_shared<std::promise<std::shared_ptr<state::AppState>>>();
  std::shared_future<std::shared_ptr<state::AppState>> result = booted->get_future().share();
  // The endpoints are copied, not moved: `run` hands `program.llm` and `program.civitai` to later
  // callbacks too.
  state::BootOptions options;
  options.engine = program.engine;
  options.image = program.image;
  options.hub = program.llm;
  options.civitai = program.civitai;
  options.runtime = &core_runtime();
  // `mutable` lets the task move the options out of its capture. That suits a single run only, as
  // does the promise, which accepts one result.
  core_runtime().post([booted, options = std::move(options)]() mutable {
    try {
      booted->set_value(state::AppState::boot(storage::make_default_secret_backend(), std::move(options)));
    } catch (...) {
      // Carries the exception over to the waiting thread, where `booted.get()` throws it again
      // inside `await_boot`.
      booted->set_exception(std::current_exception());
    }
  });
  return result;
}

std::shared_ptr<state::AppState> await_boot(
    const std::shared_future<std::shared_ptr<state::AppState>>& booted,
    const std::optional<downloads::queue::CheckpointPolicy>& download_checkpoints) {
  std::shared_ptr<state::AppState> app_state;
  try {
    // Blocks until the boot task has stored a state or an exception.
    app_state = booted.get();
  } catch (const std::exception& e) {
    diagnostics::fatal(std::string("booting the application state failed: ") + e.what());
  }
  // Set before the state is handed to any shell callback, so work started from there already sees
  // the policy. Without an override the queue's own policy is left alone.
  if (download_checkpoints) app_state->download_queue->lock_blocking()->checkpoints = *download_checkpoints;
  diagnostics::write_startup_marker(config::logs_dir(), "app state booted; handing over to the desktop shell");
  return app_state;
}

}  // namespace

int run(ProgramOptions program) {
  // Comes first so that the steps below can log. Without a guard the start goes on, and
  // `flush_log` simply has nothing to do.
  if (auto guard = diagnostics::init()) {
    std::lock_guard lock(g_log_guard_mutex);
    g_log_guard = std::move(guard);
  }

  // The snapshot is stored before the boot is posted, so the boot task can count on it being
  // there. With the first probe true and the second false, the marker reads "preflight
  // webview2=true vcredist=false".
  const auto preflight = preflight::probe();
  preflight::store_snapshot(preflight);
  diagnostics::write_startup_marker(config::logs_dir(),
                                    std::string("preflight webview2=") + (preflight.webview2 ? "true" : "false") +
                                        " vcredist=" + (preflight.vcredist ? "true" : "false"));

  // The window opens while the state boots; the commands are built once it has.
  const auto booted = start_boot(program);
  // Holds a null pointer until `await_state` assigns it. The callbacks capture this slot because
  // the state does not exist yet when they are built; the order of the calls, not a lock, protects
  // it.
  auto booted_state = std::make_shared<std::shared_ptr<state::AppState>>();

  shell::gtk::application::RunOptions options;
  options.await_state = [booted, booted_state, checkpoints = program.download_checkpoints] {
    *booted_state = await_boot(booted, checkpoints);
    return *booted_state;
  };
  options.flush_log = flush_log;
  options.page_ends_window = program.page_ends_window;
  options.make_commands = [booted_state, llm = program.llm, civitai = program.civitai](
                              std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<shell::ShellControl> control) {
    // A reference into the slot, yet the `kick` closure below captures a copy of the pointer and
    // so keeps the state alive by itself.
    const auto& app_state = *booted_state;
    auto actions = shell::command_actions(app_state, std::move(control));
    std::shared_ptr<shell::plugins::opener::Launcher> launcher = shell::plugins::opener::make_gio_launcher();
    actions.launch_uri = [launcher](const std::string& uri) { return launcher->open_uri(uri); };
    // Goes through the opener's own `open_url` and turns its error into text, while `launch_uri`
    // above passes the address straight to the launcher.
    actions.open_url = [launcher](std::string_view url) -> std::expected<void, std::string> {
      auto opened = shell::plugins::opener::open_url(*launcher, url);
      if (!opened) return std::unexpected(opened.error().text());
      return {};
    };
    actions.folder_picker = shell::gtk::folder_picker::make();
    // After an image model install: the same kicks as at start-up, the hub switch included.
    auto kick = [app_state] {
      shell::kick_weight_installs(core_runtime(), app_state, shell::production_weight_kicks(), "post-install");
    };
    return std::make_shared<ipc::CommandTable>(
        core_runtime(), app_state, std::move(app),
        ipc::CommandServices{.shell = std::move(actions), .llm_endpoints = llm, .civitai_endpoints = civitai,
                             .kick_weight_installs = kick, .background_runtime = &core_runtime()});
  };
  options.make_plugins = [booted_state, plugins = program.plugins](std::shared_ptr<shell::ShellControl> control) {
    return make_plugins(*booted_state, std::move(control), plugins);
  };
  options.set_up = [booted_state, llm = program.llm](shell::SetupHost& host, std::shared_ptr<runtime::AppHandle> app,
                                                    std::shared_ptr<shell::ShellControl> control) {
    // Copied out of the slot, so the signal closures below own the state themselves.
    const std::shared_ptr<state::AppState> app_state = *booted_state;
    // A logout's SIGTERM (and SIGINT, SIGHUP) quits like the tray's Quit, on the main thread.
    static std::shared_ptr<shell::ExitSignals> signals = shell::watch_exit_signals(
        core_runtime().executor(),
        {.quit =
             [app_state, control](std::string_view) {
               // The watcher is given the run time's executor, while the quit sequence belongs on
               // the main thread, hence the post.
               main_loop::post([app_state, control] {
                 shell::run_quit_sequence(shell::QuitDownloads::of(*app_state), app_state->llama_server_child,
                                          *app_state->image_context, *control);
               });
             },
         .end_now =
             [control](int signal) {
               // Has to come before the exit, since nothing after the next call gets a chance to
               // write out pending log lines.
               control->flush_log();
               // Follows the shell convention for a death by signal: SIGTERM, 15, gives status 143
               // and SIGINT, 2, gives 130.
               shell::exit_now(128 + signal);
             }});
    // The services keep the context: it lives as long as the process.
    auto* context = new shell::SetupContext{core_runtime(), app_state, std::move(app), {.llm_endpoints = llm}};
    // Takes the available services as they are and replaces just the warm-up, which needs the
    // booted state.
    auto later = shell::LaterServices::available();
    later.warm_active_image = shell::warm_through_state(app_state);
    return shell::run_setup(host, *context, shell::SetupServices::standard(std::move(later)));
  };
  options.config = shell::app_config::make_on_own_thread(shell::frontend_assets::embedded());
  return shell::gtk::application::run(std::move(options));
}


}  // namespace quorva::shell::gtk::program
