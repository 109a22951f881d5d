// A Secret Service that keeps its items in memory and answers on the wire as gnome-keyring does, for the
// tests of a desktop whose keyring has no default yet:
//
//   keyring_standin [--no-default] [--locked] [--create=grant|dismiss|ignore]
//
// --no-default   the "default" alias names no collection (ReadAlias answers "/"), as on a fresh desktop
// --locked       the default collection exists and is locked
// --create=…     what the prompt of CreateCollection does once Prompt is called: grant (the user chose a
//                password: Completed(false, <collection path>)), dismiss (Completed(true, <"">)) or ignore
//                (never completes). The default is grant.
//
// CreateCollection answers ("/", prompt) and only the caller that asked may call the prompt's Prompt, as
// gnome-keyring requires; the collection and its "default" alias exist once the prompt completed. Only the
// "plain" transfer session is offered (libsecret falls back to it). It takes org.freedesktop.secrets on the
// session bus of DBUS_SESSION_BUS_ADDRESS and runs until killed. org.quorva.Test on /org/freedesktop/secrets:
// Calls lists the methods received, in order; Items lists the default collection's items as
// (attribute "key", secret text).

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// All state lives in the global standin: main fills it from the arguments, and on_call reads and
// changes it for the methods of all exported objects. Without a default collection,
// CreateCollection notes its caller, Prompt checks that caller, and complete_prompt then exports
// the collection and signals the result. Items are exported as objects of their own when created
// and withdrawn when deleted. The bus connection and the parsed description must be set before the
// first export_object call. Callbacks run one at a time from the main loop, so there is no lock.
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// One prompt object, exported from the start, serves all CreateCollection calls. Whether a prompt
// is pending is told by prompt_owner, not by the object's presence.
constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/p1";

// GDBus refuses calls that do not fit this description before they reach on_call, which can
// therefore unpack arguments without checking their types.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
    <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
    <method name="CreateCollection"><arg direction="in" type="a{sv}"/><arg direction="in" type="s"/>
      <arg direction="out" type="o"/><arg direction="out" type="o"/></method>
    <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/></method>
  </interface>
  <interface name="org.quorva.Test">
    <method name="Calls"><arg direction="out" type="as"/></method>
    <method name="Items"><arg direction="out" type="a(ss)"/></method>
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
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";

enum class OnPrompt { grant, dismiss, ignore };

struct Item {
  // The whole map is what identifies an item when CreateItem is asked to replace one.
  std::map<std::string, std::string> attributes;
  std::string secret;
  std::string content_type;
  // The id export_object returned for this item's object; Delete needs it to withdraw the object.
  guint registration = 0;
};

struct Standin {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Goes together with the collection object: when this is true, the object is exported, or main
  // is about to export it.
  bool has_default = true;
  // Set by the argument alone; no method here unlocks the collection.
  bool locked = false;
  OnPrompt on_prompt = OnPrompt::grant;
  std::string prompt_owner;  // the caller that may call Prompt; empty: no prompt is pending
  // Keyed by object path. The order is that of text, so ".../10" comes before ".../2" in search
  // results and in Items.
  std::map<std::string, Item> items;
  // Goes up and is not wound back by Delete, so a deleted item's path is not given to a new one.
  unsigned next_item = 1;
  std::vector<std::string> calls;
};

Standin standin;

// Declared ahead because of a circle: kVTable needs the callbacks, export_object needs kVTable,
// and on_call needs export_object.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation*, gpointer);
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer);
const GDBusInterfaceVTable kVTable = {on_call, on_get_property, nullptr, {}};

// Returns the registration id, which is not 0: GDBus uses 0 for failure, and that ends the process
// here. Exporting the same interface twice on one path is such a failure, so callers have to avoid
// it.
guint export_object(const std::string& path, const char* iface) {
  GError* error = nullptr;
  const guint id = g_dbus_connection_register_object(standin.bus, path.c_str(),
                                                     g_dbus_node_info_lookup_interface(standin.node, iface), &kVTable,
                                                     nullptr, nullptr, &error);
  if (id == 0) {
    std::fprintf(stderr, "keyring_standin: %s\n", error->message);
    std::exit(1);
  }
  return id;
}

void complete_prompt(bool dismissed) {
  // The signal's second argument is itself a variant, and "@v" below expects a value already
  // wrapped, hence the extra g_variant_new_variant around the string or path.
  GVariant* result = dismissed ? g_variant_new_variant(g_variant_new_string(""))
                               : g_variant_new_variant(g_variant_new_object_path(kCollectionPath));
  // The collection is exported before the signal goes out, so a client that reacts to Completed at
  // once finds it there. A dismissed prompt leaves has_default false, and a later CreateCollection
  // starts over.
  if (!dismissed && !standin.has_default) {
    standin.has_default = true;
    export_object(kCollectionPath, "org.freedesktop.Secret.Collection");
  }
  g_dbus_connection_emit_signal(standin.bus, nullptr, kPromptPath,
                                "org.freedesktop.Secret.Prompt", "Completed",
                                g_variant_new("(b@v)", dismissed, result), nullptr);
  // Ends the pending state: a further Prompt call is refused until CreateCollection is called
  // again.
  standin.prompt_owner.clear();
}

// True when each wanted pair is among the item's attributes; further attributes of the item do not
// matter. An item {key=a, app=q} matches {key=a} but not {key=b}, and an empty wanted matches any
// item.
bool matches(const Item& item, GVariant* wanted) {
  GVariantIter iter;
  g_variant_iter_init(&iter, wanted);
  const char* name = nullptr;
  const char* value = nullptr;
  // The "&s" strings are borrowed from wanted, so the early return has nothing to free.
  while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) {
    auto it = item.attributes.find(name);
    if (it == item.attributes.end() || it->second != value) return false;
  }
  return true;
}

void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  // Logged ahead of any refusal, so tests also see the calls that were answered with an error.
  standin.calls.push_back(name);
  const bool on_collection = std::string_view(path) == kCollectionPath;
  // Decided before the arguments are unpacked, so there is nothing to release on this way out.
  if ((name == "SearchItems" || name == "CreateItem") && standin.locked && on_collection) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                               "Cannot create an item in a locked collection");
    return;
  }
  if (name == "OpenSession") {
    const char* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(params, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    // algorithm is still valid after the unref above, because it borrows from params and not from
    // input.
    if (std::string_view(algorithm) != "plain") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "The algorithm is not supported");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
  } else if (name == "ReadAlias") {
    const char* alias = nullptr;
    g_variant_get(params, "(&s)", &alias);
    // "/" is this protocol's way to say that there is no such object; aliases other than "default"
    // get it too.
    const bool known = std::string_view(alias) == "default" && standin.has_default;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", known ? kCollectionPath : "/"));
  } else if (name == "CreateCollection") {
    // With a default in place the collection is returned straight away, and "/" in second place
    // says that no prompt is needed.
    if (standin.has_default) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kCollectionPath, "/"));
      return;
    }
    // sender is the caller's unique bus name, such as ":1.7". If a second client calls while a
    // prompt is pending, the prompt passes to that client and the first is refused.
    standin.prompt_owner = sender;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", kPromptPath));
  } else if (name == "Prompt") {
    if (standin.prompt_owner.empty() || standin.prompt_owner != sender) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Invalid caller");
      return;
    }
    // The reply goes out before complete_prompt emits the signal. Messages of one connection keep
    // their order, so the caller sees Prompt return first and Completed after it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // With ignore the owner stays set: the prompt is still pending, and Prompt may be called
    // again.
    if (standin.on_prompt != OnPrompt::ignore) complete_prompt(standin.on_prompt == OnPrompt::dismiss);
  } else if (name == "Dismiss") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Completes a pending prompt as dismissed whatever --create says, ignore included. With none
    // pending the call is just acknowledged.
    if (!standin.prompt_owner.empty()) complete_prompt(true);
  } else if (name == "SearchItems") {
    GVariant* wanted = g_variant_get_child_value(params, 0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    for (const auto& [item_path, item] : standin.items)
      if (matches(item, wanted)) g_variant_builder_add(&b, "o", item_path.c_str());
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", g_variant_builder_end(&b)));
  } else if (name == "CreateItem") {
    GVariant* properties = nullptr;
    const char* session = nullptr;
    GVariant* parameters = nullptr;
    GVariant* value = nullptr;
    const char* content_type = nullptr;
    gboolean replace = FALSE;
    // "@" hands over references, so properties, parameters and value are released below. "&"
    // borrows, so session and content_type live as long as params.
    g_variant_get(params, "(@a{sv}(&o@ay@ay&s)b)", &properties, &session, &parameters, &value, &content_type,
                  &replace);
    Item item;
    // Null when the property is missing or of another type; the item then has no attributes, and
    // the release further down has to check for that.
    GVariant* attributes = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes",
                                                  G_VARIANT_TYPE("a{ss}"));
    if (attributes != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, attributes);
      const char* k = nullptr;
      const char* v = nullptr;
      while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) item.attributes[k] = v;
    }
    gsize size = 0;
    // bytes points into value, so the secret is copied before value is released. The length is
    // passed along, so zero bytes inside the secret are kept.
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
    item.secret.assign(bytes, size);
    item.content_type = content_type;
    std::string item_path;
    if (replace) {
      // Compares the whole maps, unlike matches: a new {key=a} does not replace {key=a, app=q}.
      // Equal items can exist side by side when they were created without replace; the last in
      // path order is then the one replaced.
      for (auto& [existing_path, existing] : standin.items) {
        if (existing.attributes == item.attributes) item_path = existing_path;
      }
    }
    // The first new item gets the collection's path plus "/1", the next "/2".
    if (item_path.empty()) {
      item_path = std::string(kCollectionPath) + "/" + std::to_string(standin.next_item++);
      item.registration = export_object(item_path, "org.freedesktop.Secret.Item");
    } else {
      // The path is already exported, and exporting it again would end the process. The old id is
      // carried over because the assignment below overwrites the whole entry, and Delete would
      // otherwise be left with 0.
      item.registration = standin.items[item_path].registration;
    }
    standin.items[item_path] = std::move(item);
    if (attributes != nullptr) g_variant_unref(attributes);
    g_variant_unref(properties);
    g_variant_unref(parameters);
    g_variant_unref(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", item_path.c_str(), "/"));
  } else if (name == "Delete") {
    // The item to delete is the object the call was made on, so its path is the key. The object is
    // withdrawn before the erase, since the id is read from the entry.
    auto it = standin.items.find(path);
    if (it != standin.items.end()) {
      g_dbus_connection_unregister_object(standin.bus, it->second.registration);
      standin.items.erase(it);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
  } else if (name == "GetSecrets") {
    GVariant* wanted = g_variant_get_child_value(params, 0);
    const char* session = nullptr;
    // The session path is not checked, just repeated in each secret of the reply.
    g_variant_get_child(params, 1, "&o", &session);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter iter;
    g_variant_iter_init(&iter, wanted);
    const char* item_path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &item_path)) {
      auto it = standin.items.find(item_path);
      // Unknown paths are left out instead of failing the call, so the reply can hold fewer
      // entries than were asked for; while locked it holds none.
      if (it == standin.items.end() || standin.locked) continue;
      // Copies the bytes, so the reply does not depend on the item staying in the map.
      GVariant* secret = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, it->second.secret.data(),
                                                   it->second.secret.size(), 1);
      // The value is (session, parameters, secret, content type). The parameters are empty because
      // a plain session encrypts nothing.
      g_variant_builder_add(&b, "{o(o@ay@ays)}", item_path, session,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), secret,
                            it->second.content_type.c_str());
    }
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
  } else if (name == "Calls") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& c : standin.calls) g_variant_builder_add(&b, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", g_variant_builder_end(&b)));
  } else if (name == "Items") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [item_path, item] : standin.items) {
      auto key = item.attributes.find("key");
      // An item without a "key" attribute is still listed, with an empty first field. The secret
      // is sent as a D-Bus string, which suits text secrets.
      g_variant_builder_add(&b, "(ss)", key == item.attributes.end() ? "" : key->second.c_str(), item.secret.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ss))", g_variant_builder_end(&b)));
  } else {
    // Reached by a method that is described in kIntrospection but has no branch above.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
  // The name is logged but not looked at otherwise, since Locked is the one property described.
  standin.calls.push_back(std::string("Get ") + property);
  return g_variant_new_boolean(standin.locked);
}

}  // namespace

// Arguments combine, and the last --create wins. With both --no-default and --locked, the
// collection a granted prompt makes is locked from the start. Exit code 2 means a bad argument, 1
// a failure on the bus.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--no-default") standin.has_default = false;
    else if (arg == "--locked") standin.locked = true;
    else if (arg == "--create=grant") standin.on_prompt = OnPrompt::grant;
    else if (arg == "--create=dismiss") standin.on_prompt = OnPrompt::dismiss;
    else if (arg == "--create=ignore") standin.on_prompt = OnPrompt::ignore;
    else {
      std::fprintf(stderr, "keyring_standin: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  GError* error = nullptr;
  standin.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (standin.bus == nullptr) {
    std::fprintf(stderr, "keyring_standin: %s\n", error->message);
    return 1;
  }
  standin.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  export_object(kServicePath, "org.freedesktop.Secret.Service");
  export_object(kServicePath, "org.quorva.Test");
  // Without a default the path stays empty, and GDBus itself answers calls to it with an error,
  // until complete_prompt exports the collection.
  if (standin.has_default) export_object(kCollectionPath, "org.freedesktop.Secret.Collection");
  export_object(kPromptPath, "org.freedesktop.Secret.Prompt");
  // Requested last, so that a client started on the name's appearance finds the objects exported.
  g_bus_own_name_on_connection(standin.bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
