#include "shell/gtk/main_window.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "diagnostics/log.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/webkit_library.hpp"

namespace quorva::shell::gtk::main_window {

namespace {

using webkit_library::api;

constexpr std::string_view kTarget = page_bridge::kTarget;

// Holds the page's pending promise. The answer may come from any thread; the reply itself is sent on the
// main loop, where the WebKit objects live.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(api().webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    if (reply_) send(CallAnswer{false, page_bridge::json_string("the call was dropped")});
  }

  void send(CallAnswer answer) {
    if (!reply_) return;
    main_loop::post([reply = std::exchange(reply_, nullptr), context = std::exchange(context_, nullptr),
                     text = page_bridge::reply_envelope(answer)] {
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* value = api().jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
      api().webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      api().webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string start_uri(const app_config::AppConfig& config) {
  if (config.dev_url) return *config.dev_url;
  std::string uri = std::string(app_config::kAppOrigin) + "/";
  if (config.window.url != "index.html") uri += config.window.url;
  return uri;
}

void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = api().webkit_web_view_call_async_javascript_function_finish(
      reinterpret_cast<WebKitWebView*>(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kTarget, "event not delivered to the page", {{"error", error->message}});
    g_error_free(error);
  }
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated_by_api";
  }
  return "unknown";
}

}  // namespace

// WebKit composites through DMA-BUF buffers of a GPU render node. Without one (a machine or VM with no
// GPU, a virtual X server) that path shows nothing at all, so the view then draws in software.
bool gpu_render_node_present() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Not a device: where no GPU render node exists, the answer to "which node draws?" is none.
constexpr const char* kNoRenderNode = "/dev/null/no-render-node";

void prepare_software_drawing() {
  if (gpu_render_node_present()) return;
  // GTK draws nothing with GL then, yet GDK would load and start the software GL driver (llvmpipe) to pick
  // its visuals while it opens the display, on the way to the window. WebKit's check for its DMA-BUF
  // renderer would do the same in this process when the web context is created (most of a second, and
  // ~10 MB of the driver's relocated data), for a renderer that has no render node to draw with; without it
  // the view shares its frames with the web process through shared memory. Values the user set are kept.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // When it launches the web process, WebKit still asks EGL here which render node the web process should
  // draw with, unless this variable names one; on a machine without one the answer is none, and asking costs
  // llvmpipe's start on the way to the first page (~100 ms) and ~11 MB of this process's memory for as long
  // as it runs. A path that cannot be a render node gives the web process the same "none". The web process
  // draws in software all the same (hardware acceleration is off without a render node).
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderNode, FALSE);
}

MainWindow::MainWindow(GtkApplication* app, Options options)
    : options_(std::move(options)), page_ends_(options_.page_ends_window) {
  const auto& config = *options_.config;
  if (config.window.theme == app_config::Theme::dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  const auto& w = config.window;
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, static_cast<gint>(w.width), static_cast<gint>(w.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(w.min_width);
  hints.min_height = static_cast<gint>(w.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window_, w.decorations);
  gtk_window_set_resizable(window_, w.resizable);
  gtk_window_set_deletable(window_, w.closable);
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_focus_on_map(window_, w.focus);
  gtk_window_set_role(window_, w.label.c_str());
  if (w.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  set_icon();
  // Until the web view exists the window shows the page's background: creating WebKit's context and view
  // takes a good part of a second, which the window's first appearance does not wait for.
  placeholder_ = gtk_drawing_area_new();
  g_signal_connect(placeholder_, "draw", G_CALLBACK(on_placeholder_draw), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), placeholder_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
}

void MainWindow::create_view() {
  if (view_ || !window_) return;
  const auto& config = *options_.config;

  WebKitWebsiteDataManager* data = nullptr;
  if (options_.data_dir) {
    const std::string base = options_.data_dir->string();
    const std::string cache = (options_.cache_dir ? *options_.cache_dir : *options_.data_dir / "cache").string();
    data = api().webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = api().webkit_website_data_manager_new_ephemeral();
  }
  context_ = api().webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  api().webkit_web_context_set_sandbox_enabled(context_, options_.sandbox);
  api().webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  asset_scheme::register_scheme(context_, config);

  content_ = api().webkit_user_content_manager_new();
  const std::string handler(page_bridge::kMessageHandler);
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message), this);
  api().webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  const std::string script(page_bridge::injected_script());
  WebKitUserScript* user_script =
      api().webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  api().webkit_user_content_manager_add_script(content_, user_script);
  api().webkit_user_script_unref(user_script);

  view_ = static_cast<WebKitWebView*>(g_object_new(api().webkit_web_view_get_type(), "web-context", context_,
                                                   "user-content-manager", content_, nullptr));
  WebKitSettings* settings = api().webkit_web_view_get_settings(view_);
  api().webkit_settings_set_enable_developer_extras(settings, config.developer_extras);
  api().webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  api().webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  api().webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  api().webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  api().webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!gpu_render_node_present()) {
    api().webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::info(kTarget, "no GPU render node; the web view draws in software");
  }

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  if (placeholder_) gtk_widget_destroy(std::exchange(placeholder_, nullptr));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

gboolean MainWindow::on_placeholder_draw(GtkWidget*, cairo_t* cr, gpointer) {
  // The page's background colour (--color-bg), so the window does not flash when the page replaces it.
  cairo_set_source_rgb(cr, 0x0e / 255.0, 0x11 / 255.0, 0x17 / 255.0);
  cairo_paint(cr);
  return TRUE;
}

MainWindow::~MainWindow() {
  if (reload_source_) g_source_remove(reload_source_);
  if (stopped_message_) {
    g_signal_handlers_disconnect_by_data(stopped_message_, this);
    gtk_widget_destroy(std::exchange(stopped_message_, nullptr));
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_) g_object_unref(context_);
}

const std::string& MainWindow::label() const { return options_.config->window.label; }

void MainWindow::set_icon() {
  const auto& config = *options_.config;
  auto bytes = assets::lookup(*config.assets, config.icon_key);
  if (!bytes) {
    log::debug(kTarget, "no window icon in the embedded assets", {{"key", config.icon_key}});
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
  } else {
    log::warn(kTarget, "window icon unreadable", {{"error", error ? error->message : ""}});
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

void MainWindow::show_and_load() {
  if (!window_) return;
  show();
  load_start_page();
}

bool MainWindow::show() {
  if (!window_) return false;
  const auto& w = options_.config->window;
  if (w.maximized) gtk_window_maximize(window_);
  if (w.fullscreen) gtk_window_fullscreen(window_);
  if (!w.visible) return false;
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (w.focus) gtk_window_present(window_);
  return true;
}

void MainWindow::load_start_page() { load_uri(start_uri(*options_.config)); }

void MainWindow::load_uri(const std::string& uri) {
  create_view();
  if (view_) api().webkit_web_view_load_uri(view_, uri.c_str());
}

void MainWindow::emit(const std::string& event, const std::string& payload_json) {
  if (!view_) return;
  if (page_down_) {
    log::debug(kTarget, "event not delivered: the page is down", {{"event", event}});
    return;
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "event", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
  const std::string body(page_bridge::event_call_body());
  api().webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                                                 on_event_delivered, nullptr);
}

void MainWindow::minimize() {
  if (window_) gtk_window_iconify(window_);
}

void MainWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

void MainWindow::close() {
  if (window_) gtk_window_close(window_);
}

void MainWindow::start_dragging() {
  if (!window_) return;
  if (last_press_) {
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), last_press_->root_x,
                               last_press_->root_y, last_press_->time);
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0;
  gint y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

bool MainWindow::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }

bool MainWindow::is_decorated() const { return window_ && gtk_window_get_decorated(window_); }

void MainWindow::show_and_focus() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->placeholder_ = nullptr;
  // The message is the window's: it went with it.
  w->stopped_message_ = nullptr;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      api().webkit_navigation_policy_decision_get_navigation_action(
          reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
  const char* uri = api().webkit_uri_request_get_uri(api().webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && page_bridge::is_app_page(uri))
    return FALSE;
  // Off the application scheme nothing loads, in the main frame, in a frame or in a new window.
  log::info(kTarget, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window refused" : "navigation refused",
            {{"uri", uri ? uri : ""}});
  api().webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  std::string text;
  if (api().jsc_value_is_string(value)) {
    char* s = api().jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto page_reply = std::make_unique<PageReply>(reply, api().jsc_value_get_context(value));
  w->options_.bridge->handle(w->committed_uri_, text, w->label(),
                             [page_reply = std::move(page_reply)](CallAnswer answer) {
                               page_reply->send(std::move(answer));
                             });
  return TRUE;
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS)
    w->last_press_ = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                           event->time};
  return FALSE;
}

gboolean MainWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (!w->shown_logged_) {
    w->shown_logged_ = true;
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(w->window_, &width, &height);
    log::info(kTarget, "main window shown", {{"width", width}, {"height", height}});
    if (auto shown = std::exchange(w->options_.on_first_shown, nullptr)) shown();
  }
  return FALSE;
}

void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = api().webkit_web_view_get_uri(view);
    static_cast<MainWindow*>(self)->committed_uri_ = uri ? uri : "";
  } else if (event == WEBKIT_LOAD_FINISHED) {
    auto* w = static_cast<MainWindow*>(self);
    const char* uri = api().webkit_web_view_get_uri(view);
    log::info(kTarget, "page loaded", {{"uri", uri ? uri : ""}});
    if (w->page_down_) {
      w->page_down_ = false;
      log::info(kTarget, "the page is back after its process ended");
      if (w->options_.on_page_back) w->options_.on_page_back();
    }
  }
}

gboolean MainWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  log::warn(kTarget, "page load failed", {{"uri", uri ? uri : ""}, {"error", error ? error->message : ""}});
  return FALSE;
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // The window being taken down takes its page with it: nothing to bring back.
  if (!w->window_) return;
  w->page_lost(termination_reason(reason));
}

void MainWindow::page_lost(std::string_view reason) {
  page_down_ = true;
  // A message already up waits for the user, and a reload already asked for is the one that follows.
  const bool waiting = stopped_message_ != nullptr || reload_source_ != 0;
  const auto next = waiting ? std::optional<page_recovery::Next>()
                            : page_ends_.on_end(std::chrono::steady_clock::now());
  log::error(kTarget, "web process ended",
             {{"reason", reason},
              {"next", !next ? "wait" : *next == page_recovery::Next::ask ? "ask" : "reload"}});
  if (options_.on_page_lost) options_.on_page_lost();
  if (!next) return;
  if (*next == page_recovery::Next::ask) {
    show_stopped_message();
  } else {
    // Not from inside WebKit's own signal: the load starts a new web process.
    reload_source_ = g_idle_add(reload_when_idle, this);
  }
}

gboolean MainWindow::reload_when_idle(gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->reload_source_ = 0;
  w->load_start_page();
  return G_SOURCE_REMOVE;
}

namespace {
constexpr gint kQuitResponse = 1;
constexpr gint kReloadResponse = 2;
}  // namespace

void MainWindow::show_stopped_message() {
  if (!window_ || stopped_message_) return;
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", "The page stopped");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Its process ended three times within a minute, so the window did not load it again by itself. "
      "Phones, downloads and the engine go on running.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Quit", kQuitResponse, "_Reload", kReloadResponse, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kReloadResponse);
  gtk_window_set_title(GTK_WINDOW(dialog), options_.config->window.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  g_signal_connect(dialog, "response", G_CALLBACK(on_stopped_response), this);
  stopped_message_ = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

void MainWindow::on_stopped_response(GtkDialog* dialog, gint response, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  g_signal_handlers_disconnect_by_data(dialog, self);
  w->stopped_message_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == kQuitResponse) {
    log::info(kTarget, "quitting: chosen when the page stopped");
    if (w->options_.on_quit)
      w->options_.on_quit();
    else
      w->close();
    return;
  }
  // Reload, or the message closed without a choice: the window does not stay without its page.
  log::info(kTarget, "reloading the page: chosen when it stopped");
  w->page_ends_.forget();
  w->load_start_page();
}

}  // namespace quorva::shell::gtk::main_window
