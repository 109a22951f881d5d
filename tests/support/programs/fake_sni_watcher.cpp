// A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session bus, takes item
// registrations like a desktop's tray host does, and reports each item on standard output:
//   ready
//   registered <bus name> <path>
//   item id=<Id> title=<Title> icon=<IconName> theme=<IconThemePath> status=<Status>
//   menu <label>|<label>|...
// Reading "click <item label>" on standard input sends the menu item a "clicked" event, as a tray host does.

#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Registrations arrive in on_method, which replies at once and leaves the questions to the item
// for a timer. The timer's describe_item asks for the properties and the menu with blocking calls,
// prints them and keeps the menu's labels and ids in g_item. on_stdin later uses these ids to turn
// a click line into a menu event. All of this runs in callbacks of one main loop, so the globals
// need no lock. Many items may register, but the latest is the one described and clicked.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GDBusConnection* g_bus = nullptr;
// Bus name and path joined without a separator, such as ":1.7/StatusNotifierItem". Entries stay
// for the life of the process.
std::vector<std::string> g_items;
// name and path come from the registration; the menu fields stay empty until describe_item has
// run, so a click before that finds no label.
struct Item {
  std::string name;
  std::string path;
  std::string menu_path;
  std::map<std::string, int> menu_ids;  // label -> dbusmenu id
};
Item g_item;

// std::endl flushes, so a test reading through a pipe sees the line at once.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Gives "?" when the call fails, when it takes longer than 5 seconds or when the value is no
// string. Object paths are accepted as well, since Menu may be one.
std::string string_property(const Item& item, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, item.name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return "?";
  }
  // Get wraps the value in a variant; this unwraps it into a reference of its own, and the text is
  // copied into out before that is released.
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string out = "?";
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

void describe_item() {
  say("item id=" + string_property(g_item, "Id") + " title=" + string_property(g_item, "Title") +
      " icon=" + string_property(g_item, "IconName") + " theme=" + string_property(g_item, "IconThemePath") +
      " status=" + string_property(g_item, "Status"));
  g_item.menu_path = string_property(g_item, "Menu");
  GError* error = nullptr;
  const char* no_props[] = {nullptr};
  // Asks from the root item (0) down through all levels (-1); an empty list of names means all
  // properties.
  GVariant* layout = g_dbus_connection_call_sync(
      g_bus, g_item.name.c_str(), g_item.menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_props), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!layout) {
    say(std::string("menu error ") + (error ? error->message : ""));
    g_clear_error(&error);
    return;
  }
  // The reply is (revision, (id, properties, children)), so child 1 is the root and its child 2
  // the entries.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::string labels;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The entries are an array of variants, so each has to be unboxed first. Submenus below them
    // are not entered.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // An entry without a label, such as a separator, is left out of both the line and the map. If
    // two entries share a label, both are printed and the later id is kept.
    if (g_variant_lookup(props, "label", "&s", &label) && label) {
      if (!labels.empty()) labels += "|";
      labels += label;
      g_item.menu_ids[label] = id;
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  say("menu " + labels);
}

gboolean describe_later(gpointer) {
  describe_item();
  return G_SOURCE_REMOVE;
}

void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // The argument is either an object path on the sender or a bus name (then the path is the default).
    std::string name = sender, path = "/StatusNotifierItem";
    // For a sender ":1.7", "/my/item" gives the name ":1.7" and that path; "org.my.Item" gives
    // that name and /StatusNotifierItem.
    if (arg && arg[0] == '/')
      path = arg;
    else if (arg)
      name = arg;
    g_items.push_back(name + path);
    // Replacing the whole struct also drops the previous item's menu ids.
    g_item = Item{name, path, {}, {}};
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", g_items.back().c_str()),
                                  nullptr);
    say("registered " + name + " " + path);
    // The delay lets the item get its reply and return to its own loop before it is questioned.
    // The timer reads g_item when it fires, not as it is now.
    g_timeout_add(300, describe_later, nullptr);
    return;
  }
  // Here the method is RegisterStatusNotifierHost, which is acknowledged and otherwise ignored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  // TRUE with no host registered, because this program plays the host as well.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  // At end of input the watch is removed, or the hang-up would wake it again and again. The main
  // loop goes on, so closing standard input does not end the program.
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  std::string text(line);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.starts_with("click ")) {
    const auto it = g_item.menu_ids.find(text.substr(6));
    if (it == g_item.menu_ids.end()) {
      say("no such item");
    } else {
      // Sent without waiting for a reply, so "clicked" below means the event was sent, not that
      // the item handled it.
      g_dbus_connection_call(g_bus, g_item.name.c_str(), g_item.menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
      say("clicked " + it->first);
    }
  }
  return G_SOURCE_CONTINUE;
}

void on_name(GDBusConnection*, const gchar*, gpointer) { say("ready"); }

// GDBus also calls this when the name cannot be had in the first place, for instance because a
// desktop's own watcher owns it. main then returns 0.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  say("name lost");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::cerr << "no session bus\n";
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  static const GDBusInterfaceVTable vtable{on_method, on_get, nullptr, {}};
  // The object is in place before the name is requested, so whoever acts on "ready" can register
  // at once.
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_lost,
                               loop, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  g_main_loop_run(loop);
  return 0;
}
