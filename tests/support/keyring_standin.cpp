/*
 * Starts the keyring_standin program on a given bus and reads back what it holds and which methods
 * it received. items and calls both go through ask, which opens a connection for one call, passes
 * the reply to a callback and closes again. The reply lives only during the callback, so the
 * callbacks copy what they keep.
 */
#include "support/keyring_standin.hpp"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "support/paths.hpp"

namespace quorva::testing {
namespace {

// Calls a method of the stand-in's test interface and hands the reply to `read`; nothing on failure.
void ask(const std::string& address, const char* method, const char* reply_type,
         const std::function<void(GVariant*)>& read) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot reach the test bus: " + text);
  }
  // Keeps GLib from ending the test process if the bus goes away while this connection is open.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.quorva.Test", method, nullptr, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply != nullptr) {
    read(reply);
    g_variant_unref(reply);
  } else {
    // The callback is not run, so items and calls return empty, just as when there is nothing to
    // report. Only an unreachable bus throws.
    g_error_free(error);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

}  // namespace

KeyringStandin::KeyringStandin(const std::string& bus_address, const std::vector<std::string>& args)
    : address_(bus_address) {
  std::vector<std::string> argv{(standin_dir() / "keyring_standin").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Stored in the member before the wait, so that a throw below destroys it with the other
  // members.
  program_ = std::make_unique<BackgroundProgram>(argv, EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", bus_address}});
  if (!wait_for_secret_service(bus_address, std::chrono::seconds(20)))
    throw std::runtime_error("keyring_standin did not take org.freedesktop.secrets");
}

std::map<std::string, std::string> KeyringStandin::items() const {
  std::map<std::string, std::string> out;
  ask(address_, "Items", "(a(ss))", [&](GVariant* reply) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ss))", &iter);
    // The "&s" format lends pointers into the reply, and assigning to the map copies them. If a
    // key occurs twice, the later secret wins.
    const char* key = nullptr;
    const char* secret = nullptr;
    while (g_variant_iter_next(iter, "(&s&s)", &key, &secret)) out[key] = secret;
    g_variant_iter_free(iter);
  });
  return out;
}

std::vector<std::string> KeyringStandin::calls() const {
  std::vector<std::string> out;
  ask(address_, "Calls", "(as)", [&](GVariant* reply) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* call = nullptr;
    while (g_variant_iter_next(iter, "&s", &call)) out.emplace_back(call);
    g_variant_iter_free(iter);
  });
  return out;
}

}  // namespace quorva::testing
