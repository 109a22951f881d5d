// A Secret Service that wants to ask the user about everything, as KeePassXC does with its confirmation
// settings on: CreateItem and Item.Delete answer with a prompt object instead of doing the work, and a
// prompt never completes on its own. Only the "plain" transfer session is offered (libsecret falls back to
// it). The default collection is unlocked; SearchItems finds one item for the key "present".
//
// It takes org.freedesktop.secrets on the session bus of DBUS_SESSION_BUS_ADDRESS and runs until killed.
// org.quorva.Test.Calls on /org/freedesktop/secrets lists the methods it received, in order.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One callback, on_call, answers the methods of all exported objects and tells them apart by
// method name alone; the object path a call came in on plays no part. main exports the objects,
// asks for the bus name and then runs the main loop, from which the callbacks are dispatched. They
// therefore run one after another, and the call log and the prompt counter they share need no
// lock.
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/fake";
constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/fake/1";
// main exports this many prompt objects, p0 to p15, and next_prompt wraps at the same number, so a
// path it hands out has an object behind it.
constexpr int kPrompts = 16;

// GDBus checks incoming calls against this description and refuses an unlisted method or a wrong
// signature before on_call runs. A new method therefore needs an entry here as well as a branch
// there.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
    <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
    <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/></method>
  </interface>
  <interface name="org.quorva.Test">
    <method name="Calls"><arg direction="out" type="as"/></method>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/></method>
    <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
      <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
    <property name="Locked" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg direction="out" type="o"/></method>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
  </interface>
</node>)xml";

std::vector<std::string> calls;
int prompts_handed_out = 0;

// The counter goes up before the modulo: the first prompt is p1, the fifteenth p15, the sixteenth
// p0, and then p1 comes round again. The result is a floating reference, which the g_variant_new
// call it is passed to takes over.
GVariant* next_prompt() {
  const std::string path = "/org/freedesktop/secrets/prompt/p" + std::to_string(++prompts_handed_out % kPrompts);
  return g_variant_new_object_path(path.c_str());
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  // Logged before the dispatch, so a refused OpenSession is listed too, and Calls finds its own
  // name as the last entry.
  calls.push_back(name);
  if (name == "OpenSession") {
    const char* algorithm = nullptr;
    GVariant* input = nullptr;
    // "&s" borrows the string from params, while "v" hands over a reference that has to be
    // released.
    g_variant_get(params, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (std::string(algorithm) != "plain") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", "only plain");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
  } else if (name == "ReadAlias") {
    // The alias asked for is not read: whatever the name, the answer is the one collection.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kCollectionPath));
  } else if (name == "GetSecrets") {
    // An empty dictionary whichever items were asked for. With no entries to infer a type from,
    // the element type has to be spelled out.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a{o(oayays)})", g_variant_new_array(G_VARIANT_TYPE("{o(oayays)}"), nullptr, 0)));
  } else if (name == "Calls") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& c : calls) g_variant_builder_add(&b, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", g_variant_builder_end(&b)));
  } else if (name == "SearchItems") {
    GVariant* attributes = g_variant_get_child_value(params, 0);
    const char* key = nullptr;
    // key points into data held by attributes, so the comparison is finished and kept as a bool
    // before the unref.
    const bool present = g_variant_lookup(attributes, "key", "&s", &key) && std::string(key) == "present";
    g_variant_unref(attributes);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    if (present) g_variant_builder_add(&b, "o", kItemPath);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", g_variant_builder_end(&b)));
  } else if (name == "CreateItem") {
    // "/" stands for "no item yet" in this protocol; the second path is the prompt to call.
    // Nothing of the item is stored.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o@o)", "/", next_prompt()));
  } else if (name == "Delete") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@o)", next_prompt()));
  } else {
    // Prompt (a dialog would open now and never be answered) and Dismiss.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// GDBus turns property reads into this callback, so they reach the log as "Get Locked", in order
// with the methods. Locked is the one property described, hence no check of the name.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
  calls.push_back(std::string("Get ") + property);
  return g_variant_new_boolean(FALSE);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get_property, nullptr, {}};

// One registration covers one interface, so a path with two interfaces takes two. A failure ends
// the process rather than leaving a service with objects missing.
void export_object(GDBusConnection* bus, GDBusNodeInfo* node, const std::string& path,
                   std::initializer_list<const char*> interfaces) {
  for (const char* iface : interfaces) {
    GError* error = nullptr;
    if (g_dbus_connection_register_object(bus, path.c_str(), g_dbus_node_info_lookup_interface(node, iface),
                                          &kVTable, nullptr, nullptr, &error) == 0) {
      std::fprintf(stderr, "fake_secret_service: %s\n", error->message);
      std::exit(1);
    }
  }
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "fake_secret_service: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  export_object(bus, node, "/org/freedesktop/secrets", {"org.freedesktop.Secret.Service", "org.quorva.Test"});
  export_object(bus, node, kCollectionPath, {"org.freedesktop.Secret.Collection"});
  export_object(bus, node, kItemPath, {"org.freedesktop.Secret.Item"});
  for (int i = 0; i < kPrompts; ++i)
    export_object(bus, node, "/org/freedesktop/secrets/prompt/p" + std::to_string(i), {"org.freedesktop.Secret.Prompt"});
  // Asked for after the exports, so a client that waits for the name to appear finds the objects
  // in place.
  g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                               nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
