// The anchor of the start-up benchmark: an empty WebKitGTK window from the same libraries as the program,
// 1280x800, showing about:blank, with WebKitGTK's defaults (web context, settings) and nothing of the
// program's own. Two settings follow the program's view. Its web process runs under bubblewrap, as the
// program's does: WebKitGTK 4.1 leaves the sandbox off by default, and the sandbox costs both the start
// (the launch waits for xdg-dbus-proxy) and memory (bubblewrap and the proxy), which the program keeps for
// its safety. Without a GPU render node it draws in software, since the default compositing path then shows
// nothing (and costs a GL set-up of ~80 MB in the web process that would flatter the program).
//
// Prints "mapped" on standard output when the window is first mapped and "loaded" once the blank page has
// loaded; the caller takes the times and reads the memory of the process and its web processes. Runs until
// it is killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

bool gpu_render_node_present() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  static bool once = false;
  if (!once) {
    once = true;
    std::puts("mapped");
    std::fflush(stdout);
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("loaded");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (!gpu_render_node_present())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "empty window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "about:blank");
  gtk_main();
  return 0;
}
