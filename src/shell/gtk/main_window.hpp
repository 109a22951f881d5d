#pragma once
// The window "main": a GTK window holding the web view that shows the embedded front end, with the page
// bridge attached, navigation confined to the application scheme, and native events delivered to the page.
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_recovery.hpp"

namespace quorva::shell::gtk::main_window {

struct Options {
  const app_config::AppConfig* config = nullptr;  // outlives the window
  std::shared_ptr<page_bridge::PageBridge> bridge;
  // Where the web view keeps local storage and its cache; without them everything stays in memory.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  // The web process runs under bubblewrap.
  bool sandbox = true;
  // Called once, when the window is first mapped on screen.
  std::function<void()> on_first_shown;
  // Called each time the page's web process ends (never for the program's own quit), before the page is
  // loaded again or the user is asked.
  std::function<void()> on_page_lost;
  // Called when the page has loaded again after its process ended.
  std::function<void()> on_page_back;
  // The Quit of the message shown when the page keeps ending; without one it closes the window.
  std::function<void()> on_quit;
  // The third end of the page's process within this time asks the user instead of reloading.
  std::chrono::milliseconds page_ends_window = page_recovery::PageEnds::kWindow;
};

// Whether the machine has a GPU render node (/dev/dri/renderD*); without one the view draws in software.
bool gpu_render_node_present();
// Without a GPU render node, keeps GTK from setting up GL it will not draw with. Called first
// thing in the program (it sets environment variables), before GTK opens the display.
void prepare_software_drawing();

class MainWindow {
 public:
  // Builds the window (not shown) with a plain placeholder; the web view is created by the first load.
  // `app` may be null (tests).
  MainWindow(GtkApplication* app, Options options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Null once the window is destroyed; the view is null until the first load.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::string& label() const;

  // Shows the window and loads the start page: the application's entry page, or in a development build
  // the development server.
  void show_and_load();
  // The two halves of show_and_load: a caller that wants the window on screen before the web view is
  // created and its web process launched (which blocks for a while with the sandbox on) shows first and
  // loads once it is mapped.
  // show() answers whether the window was asked to appear (the configuration may keep it hidden).
  bool show();
  void load_start_page();
  // Loads any address (the navigation policy still applies), creating the web view first if need be.
  void load_uri(const std::string& uri);

  // Calls the page's event function with the event name and its JSON payload as arguments. While the page
  // is down the event is dropped: the page reads what it shows afresh when it loads again.
  void emit(const std::string& event, const std::string& payload_json);

  void minimize();
  void toggle_maximize();
  void close();
  void start_dragging();
  bool is_maximized() const;
  bool is_decorated() const;
  void show_and_focus();
  void hide();

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean reload_when_idle(gpointer self);
  static void on_stopped_response(GtkDialog* dialog, gint response, gpointer self);

  // The page's process ended: reload at once, or ask when it keeps ending.
  void page_lost(std::string_view reason);
  void show_stopped_message();

  void set_icon();
  // The web context, the page bridge's handler and the view, in place of the placeholder.
  void create_view();
  static gboolean on_placeholder_draw(GtkWidget* widget, cairo_t* cr, gpointer self);

  Options options_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* placeholder_ = nullptr;

  struct Press {
    guint button;
    gint root_x;
    gint root_y;
    guint32 time;
  };
  std::optional<Press> last_press_;
  // The address of the document on show, taken when its load commits. The view's own URI already names a
  // load that has only been requested (and may yet be refused), so the page's calls are checked against
  // this one; moves within the document (history.pushState) cannot change its origin.
  std::string committed_uri_;
  bool shown_logged_ = false;

  page_recovery::PageEnds page_ends_;
  // From the end of the page's web process until the page has loaded again.
  bool page_down_ = false;
  guint reload_source_ = 0;
  GtkWidget* stopped_message_ = nullptr;
};

}  // namespace quorva::shell::gtk::main_window
