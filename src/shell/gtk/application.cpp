#include "shell/gtk/application.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "config/paths.hpp"
#include "diagnostics/log.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/app_handle.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window_plugin.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_recovery.hpp"
#include "state/app_state.hpp"

namespace quorva::shell::gtk::application {

namespace {

constexpr std::string_view kTarget = page_bridge::kTarget;

// Registered early by hand_off_to_running_instance; run() then uses it.
GtkApplication* g_registered = nullptr;

class GtkShellControl final : public ShellControl {
 public:
  explicit GtkShellControl(std::function<void()> flush) : flush_(std::move(flush)) {}
  void flush_log() override {
    if (flush_) flush_();
  }
  void request_exit(int code) override { exit_now(code); }
  bool has_tray() const override { return tray_.load(); }
  void set_tray(bool present) { tray_.store(present); }
  bool page_up() const override { return page_up_.load(); }
  void set_page_up(bool up) { page_up_.store(up); }

 private:
  std::function<void()> flush_;
  std::atomic<bool> tray_{false};
  std::atomic<bool> page_up_{true};
};

// The command dispatcher the bridge holds; its target is built once the application handle exists.
class LateDispatcher final : public CommandDispatcher {
 public:
  bool dispatch(PageCall& call) override { return target && target->dispatch(call); }
  std::shared_ptr<CommandDispatcher> target;
};

struct App {
  RunOptions options;
  std::shared_ptr<main_window::MainWindow> window;
  std::shared_ptr<runtime::AppHandle> handle;
  std::shared_ptr<GtkShellControl> control;
  std::shared_ptr<LateDispatcher> commands = std::make_shared<LateDispatcher>();
  std::shared_ptr<plugins::PluginRouter> plugins;
  std::unique_ptr<tray::Tray> tray;
  bool started = false;
  bool set_up = false;
};

std::filesystem::path cache_home() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
  return config::home_dir() / ".cache";
}

bool handle_plugin_call(App& app, page_bridge::PluginCall& call) {
  if (app.plugins) {
    if (app.plugins->dispatch(call) == plugins::PluginRouter::Route::answered) return true;
    // Allowed and left to the shell: the window operations run here, the rest are not built.
    if (app.window && window_plugin::handle(*app.window, call)) return true;
    call.respond(plugins::not_built_answer());
    return true;
  }
  return app.window && window_plugin::handle(*app.window, call);
}

class GtkSetupHost final : public SetupHost {
 public:
  explicit GtkSetupHost(App& app) : app_(app) {}

  std::expected<Decorations, std::string> enable_native_decorations() override {
    if (!app_.window || !app_.window->window()) return Decorations::no_window;
    gtk_window_set_decorated(app_.window->window(), TRUE);
    return Decorations::enabled;
  }

  std::expected<std::filesystem::path, std::string> resource_dir() override {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the program's own path is unreadable: " + ec.message());
    return resource_dir_for(program);
  }

  std::expected<bool, std::string> create_tray(const TraySpec& spec) override {
    const auto& config = app_.options.config;
    std::vector<std::uint8_t> icon;
    if (config.assets)
      if (auto bytes = assets::lookup(*config.assets, config.icon_key)) icon = std::move(*bytes);
    App* app = &app_;
    tray::Unavailable unavailable;
    auto made = tray::create(spec, icon, [app](std::string_view id) {
      if (app->options.state && app->handle && app->control) {
        on_tray_menu(id, *app->options.state, *app->handle, *app->control);
      } else if (id == kTrayShow && app->window) {
        app->window->show_and_focus();
      }
    }, &unavailable);
    if (!made) return std::unexpected(made.error());
    if (!*made) {
      log::warn(kTarget, "no tray", {{"reason", unavailable.reason}});
      return false;
    }
    app_.tray = std::move(*made);
    app_.control->set_tray(true);
    return true;
  }

 private:
  App& app_;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!app->options.state || !app->window || !app->handle) return FALSE;
  return on_close_requested(app->window->label(), *app->options.state, *app->handle, *app->control) ? TRUE : FALSE;
}

// The rest of the start, once the window is on screen: the web view and the page load (creating the view and
// launching the web processes block the main thread for a while), the state, the commands and the set-up. One main-loop callback, so the page's
// first call always finds the commands built.
void finish_start(App& app) {
  if (app.started) return;
  app.started = true;
  app.window->load_start_page();
  if (app.options.await_state) app.options.state = app.options.await_state();
  if (app.options.make_commands) app.commands->target = app.options.make_commands(app.handle, app.control);
  if (app.options.make_plugins) app.plugins = app.options.make_plugins(app.control);

  if (!app.set_up) {
    app.set_up = true;
    if (app.options.setup) app.options.setup(app.handle);
    if (app.options.set_up) {
      GtkSetupHost host(app);
      if (auto done = app.options.set_up(host, app.handle, app.control); !done) {
        log::error(kTarget, "the set-up failed", {{"error", done.error()}});
        app.control->flush_log();
        exit_now(1);
      }
    }
  }
}

gboolean finish_start_when_idle(gpointer data) {
  finish_start(*static_cast<App*>(data));
  return G_SOURCE_REMOVE;
}

void on_activate(GApplication* gapp, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->window) {
    // A later activation (a second start of the program) brings the window forward.
    log::info(kTarget, "second start: bringing the main window forward");
    if (app->handle)
      on_second_start(*app->handle);
    else
      app->window->show_and_focus();
    return;
  }
  const auto& config = app->options.config;

  if (!app->options.make_commands) app->commands->target = app->options.commands;
  main_window::Options options;
  options.config = &config;
  options.data_dir = config::app_data_dir() / "webview";
  options.cache_dir = cache_home() / config.identifier / "webview";
  options.bridge = std::make_shared<page_bridge::PageBridge>(
      app->commands, [app](page_bridge::PluginCall& call) { return handle_plugin_call(*app, call); });
  // Idle priority: the window's first frame is drawn before the rest of the start takes the main thread.
  options.on_first_shown = [app] { g_idle_add(finish_start_when_idle, app); };
  // The page's process ended: its pairing dialog went with it, and until it is back nobody answers the
  // tray's Quit.
  options.on_page_lost = [app] {
    app->control->set_page_up(false);
    page_recovery::cancel_pairing_in_background(app->options.state);
  };
  options.on_page_back = [app] { app->control->set_page_up(true); };
  options.page_ends_window = app->options.page_ends_window;
  options.on_quit = [app] {
    if (const auto& state = app->options.state) {
      run_quit_sequence(QuitDownloads::of(*state), state->llama_server_child, *state->image_context, *app->control);
    } else if (app->window) {
      app->window->close();
    }
  };
  app->window = std::make_shared<main_window::MainWindow>(GTK_APPLICATION(gapp), std::move(options));
  app->handle = std::make_shared<app_handle::ShellAppHandle>(std::weak_ptr(app->window));
  if (app->window->window()) g_signal_connect(app->window->window(), "delete-event", G_CALLBACK(on_delete), app);
  // A window kept hidden is never mapped: the start goes on at once. A map that never comes (a window
  // manager holding it back) delays the start by a second at most.
  if (!app->window->show()) {
    finish_start(*app);
  } else {
    g_timeout_add(1000, finish_start_when_idle, app);
  }
}

}  // namespace

std::filesystem::path resource_dir_for(const std::filesystem::path& program) {
  const auto dir = program.parent_path();
  if (dir.filename() == "bin") return dir.parent_path() / "share" / "quorva-desktop" / "resources";
  return dir / "resources";
}

std::optional<int> hand_off_to_running_instance(const std::string& identifier) {
  if (g_registered) return std::nullopt;
  // Registering starts GTK, which opens the display.
  main_window::prepare_software_drawing();
  g_set_prgname("quorva-desktop");
  GtkApplication* gapp = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
    log::warn(kTarget, "the application identifier could not be registered; running alone",
              {{"error", error ? error->message : ""}});
    if (error) g_error_free(error);
    // A fresh application in run() tries again.
    g_object_unref(gapp);
    return std::nullopt;
  }
  if (!g_application_get_is_remote(G_APPLICATION(gapp))) {
    g_registered = gapp;
    return std::nullopt;
  }
  log::info(kTarget, "already running: asking the running instance to show its window");
  // For a remote instance this only sends the activation and waits until it is on the bus.
  const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
  g_object_unref(gapp);
  return status;
}

int run(RunOptions options) {
  auto app = std::make_unique<App>();
  app->options = std::move(options);
  app->control = std::make_shared<GtkShellControl>(app->options.flush_log);
  const std::string id = app->options.config.identifier;
  g_set_prgname("quorva-desktop");
  g_set_application_name(app->options.config.product_name.c_str());

  GtkApplication* gapp = g_registered ? g_registered : gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_registered = nullptr;
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), app.get());
  log::debug(kTarget, "starting the desktop shell", {{"identifier", id}});
  const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
  log::info(kTarget, "desktop shell ended", {{"status", status}});
  // The window and web view go with the process; tearing them down here would only race WebKit's exit.
  (void)app.release();
  return status;
}

}  // namespace quorva::shell::gtk::application
