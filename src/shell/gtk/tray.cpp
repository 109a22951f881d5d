/*
 * Puts an icon with a menu in the desktop's tray, calling the indicator library through pointers
 * looked up at run time. `create` loads the library, asks the session bus for a watcher, writes
 * the icon image, then builds the indicator and menu and returns one object that owns them. A
 * missing library or watcher gives an empty tray with a reason, while an indicator that cannot be
 * made gives an error. A click reaches the caller's handler through a small record attached to
 * each menu item, which points into the returned tray object.
 */
#include "shell/gtk/tray.hpp"

#include <gio/gio.h>
#include <gmodule.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <type_traits>
#include <string>

#include "diagnostics/log.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::shell::gtk::tray {

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::shell::tray";
// The library's header is not included, so its enum values are written out as the plain ints that
// `NewFn` and `SetStatusFn` take.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

using NewFn = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
using SetStatusFn = void (*)(GObject*, int);
using SetMenuFn = void (*)(GObject*, GtkMenu*);
using SetTitleFn = void (*)(GObject*, const gchar*);
using SetThemePathFn = void (*)(GObject*, const gchar*);
using SetIconFullFn = void (*)(GObject*, const gchar*, const gchar*);

// After a successful `load_api` none of these pointers is null, so `create` calls them unchecked.
struct Api {
  NewFn new_indicator = nullptr;
  SetStatusFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetTitleFn set_title = nullptr;
  SetThemePathFn set_icon_theme_path = nullptr;
  SetIconFullFn set_icon_full = nullptr;
};

// Loaded once and never unloaded: the indicator's types stay registered with GObject.
std::expected<Api, std::string> load_api() {
  // A failed open leaves this null, so the next call tries again. Once open, the module is reused
  // and only the symbols are looked up anew.
  static GModule* module = nullptr;
  if (!module) {
    module = g_module_open(kLibrary, G_MODULE_BIND_LAZY);
    if (!module) return std::unexpected(std::string(kLibrary) + " not loadable: " + g_module_error());
  }
  Api api;
  // Casts to the type of the field passed in, so the aliases above must match the library's C
  // signatures: nothing checks them.
  auto sym = [](const char* name, auto& out) {
    gpointer p = nullptr;
    if (!g_module_symbol(module, name, &p) || !p) return false;
    out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(p);
    return true;
  };
  if (!sym("app_indicator_new", api.new_indicator) || !sym("app_indicator_set_status", api.set_status) ||
      !sym("app_indicator_set_menu", api.set_menu) || !sym("app_indicator_set_title", api.set_title) ||
      !sym("app_indicator_set_icon_theme_path", api.set_icon_theme_path) ||
      !sym("app_indicator_set_icon_full", api.set_icon_full))
    return std::unexpected(std::string(kLibrary) + " lacks an expected symbol");
  return api;
}

// One heap record per menu item, owned by its signal connection. `handler` is borrowed from the
// tray object.
struct Item {
  std::string id;
  ItemHandler* handler;
};

// Owns one reference to the indicator, one to the menu, and the handler that the menu items point
// to.
class IndicatorTray final : public Tray {
 public:
  IndicatorTray(GObject* indicator, GtkWidget* menu, std::unique_ptr<ItemHandler> handler)
      : indicator_(indicator), menu_(menu), handler_(std::move(handler)) {}
  // The body runs before the members are destroyed, so both references are dropped while the
  // handler still exists.
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }
  ItemHandler* handler() const { return handler_.get(); }

 private:
  GObject* indicator_;
  GtkWidget* menu_;
  std::unique_ptr<ItemHandler> handler_;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const Item*>(data);
  log::debug(kTarget, "tray menu item activated", {{"id", item->id}});
  (*item->handler)(item->id);
}

// GObject calls this when the signal's closure goes away, at the latest with its menu item, so the
// record is freed exactly once.
void free_item(gpointer data, GClosure*) { delete static_cast<Item*>(data); }

// The icon as <runtime dir>/quorva-desktop/<icon id>.png, in a folder only this user can read.
std::expected<std::filesystem::path, std::string> write_icon(std::string_view icon_id,
                                                             std::span<const std::uint8_t> png) {
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "quorva-desktop";
  // An existing folder counts as success and keeps its old mode, which is why the mode is set
  // again afterwards.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::unexpected("cannot create " + dir.string());
  ::chmod(dir.c_str(), 0700);
  const auto file = dir / (std::string(icon_id) + ".png");
  auto written = storage::atomic_write::write_atomic(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  if (!written) return std::unexpected("cannot write the tray icon " + file.string());
  // The folder, not the file: the library joins it with the icon name, so an id of "app" finds
  // app.png inside it.
  return dir;
}

}  // namespace

bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Blocks the caller for up to 2000 ms. A timeout or bus error leaves no reply, and the answer is
  // then false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", std::string(kWatcherName).c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool owned = false;
  if (reply) {
    // GVariant writes an int-sized `gboolean` here, so a C++ `bool` must not take its place.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

std::expected<std::unique_ptr<Tray>, std::string> create(const TraySpec& spec, std::span<const std::uint8_t> icon_png,
                                                         ItemHandler on_item, Unavailable* unavailable) {
  // Success with a null pointer: callers must test the pointer as well as the result.
  // `unavailable` may be null.
  auto none = [&](std::string reason) -> std::expected<std::unique_ptr<Tray>, std::string> {
    if (unavailable) unavailable->reason = std::move(reason);
    return std::unique_ptr<Tray>();
  };
  auto api = load_api();
  if (!api) return none(api.error());
  // Without a watcher the library would fall back to nothing visible: the window must stay reachable.
  if (!watcher_present()) return none("no StatusNotifierWatcher on the session bus");

  const std::string id(spec.icon_id);
  const std::string title(spec.tooltip);
  std::optional<std::filesystem::path> icon_dir;
  // A failed write is only logged; the indicator is then left with the id as its icon name.
  if (!icon_png.empty()) {
    auto dir = write_icon(spec.icon_id, icon_png);
    if (dir)
      icon_dir = *dir;
    else
      log::warn(kTarget, "tray icon image not written", {{"reason", dir.error()}});
  }

  GObject* indicator = api->new_indicator(id.c_str(), id.c_str(), kCategoryApplicationStatus);
  if (!indicator) return std::unexpected("the tray icon could not be created");
  if (icon_dir) {
    api->set_icon_theme_path(indicator, icon_dir->c_str());
    api->set_icon_full(indicator, id.c_str(), title.c_str());
  }
  api->set_title(indicator, title.c_str());

  // On the heap so that its address survives the move into `IndicatorTray`, since the items keep a
  // raw pointer to it.
  auto handler = std::make_unique<ItemHandler>(std::move(on_item));
  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes it the one the tray's destructor
  // releases.
  g_object_ref_sink(menu);
  for (const auto& entry : spec.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Item{std::string(entry.id), handler.get()},
                          free_item, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  api->set_menu(indicator, GTK_MENU(menu));
  // Activated last, so the icon shows up with its title and menu already in place.
  api->set_status(indicator, kStatusActive);
  log::info(kTarget, "tray icon created", {{"id", id}});
  return std::make_unique<IndicatorTray>(indicator, menu, std::move(handler));
}

}  // namespace quorva::shell::gtk::tray
