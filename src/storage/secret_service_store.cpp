/*
 * Keeps small byte values as base64 text in the user's default keyring, reached over D-Bus. Each
 * store operation hands a lambda to Impl::run, which starts one time budget, fetches or opens the
 * cached connection and transfer session, runs the lambda, retries once if a reused session turns
 * out broken, and turns an internal Failure into a StorageError. The mutex covers only the cached
 * connection, session and context, so the D-Bus calls of several threads may overlap. After a
 * time-out the store refuses work for a while without asking the service. The presence probe at
 * the end uses a connection of its own.
 */
#include "storage/secret_service_store.hpp"

// The D-Bus calls are made here, each with an explicit time-out; libsecret owns the transfer session (the
// encrypted exchange of secrets with the service) and the encoding of secrets for it. libsecret's own
// item and password calls are not used: they unlock collections and perform prompts on their own, and
// take the library's default 25 s time-out.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/base64.hpp"
#include "storage/json.hpp"

namespace quorva::storage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusDaemonName = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
// The one remote error that call() tells apart from the rest: a locked keyring is no reason to
// rebuild the connection.
constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";
// A cancelled GIO operation normally completes at once; this long is waited for it before it is left.
constexpr int kCancelGraceMs = 1000;
// Upper bound for telling the service to drop a prompt. It is a courtesy call whose result is
// ignored, so it must not hold the caller up for long.
constexpr int kDismissMs = 1000;

// Uses explicit_bzero because the compiler may drop an ordinary memset on a string that is about
// to die. The string keeps its length, so it still holds that many zero bytes afterwards.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// The reason an operation failed, as used inside this file. Impl::run acts on two kinds:
// `timed_out` starts the quiet period and `broken` drops the cached connection. The other kinds
// are only reported.
struct Failure {
  enum class Kind : std::uint8_t {
    timed_out,      // the budget ran out
    no_bus,         // no session bus to connect to
    locked,         // the keyring is locked: refused without asking
    refused,        // the service will not do it without a prompt, or has no default keyring
    dismissed,      // the user dismissed the prompt
    broken,         // any other D-Bus or session failure: the connection is rebuilt next time
    bad_payload,    // the stored secret is not UTF-8
    serialization,  // the stored text is not strict base64
  };
  Kind kind;
  std::string text;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// One deadline shared by all steps of an operation, so a slow first call shortens what later calls
// may take. With a total of 5000 ms and 1200 ms spent on ReadAlias, the next call gets at most
// 3800 ms.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds total) : total_(total), deadline_(Clock::now() + total) {}
  int remaining_ms() const {
    // The cast drops fractions, so less than one whole millisecond left counts as expired. The
    // clamp to 0..86,400,000 (a day) keeps the value inside an int and never negative for the GLib
    // time-outs it feeds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
  }
  bool expired() const { return remaining_ms() <= 0; }
  // Names the whole budget, not what was left when the failing step began, since earlier steps may
  // have used up most of it.
  Failure timed_out(std::string_view what) const {
    return {Failure::Kind::timed_out,
            std::string(what) + ": no answer within " + std::to_string(total_.count()) + " ms"};
  }

 private:
  std::chrono::milliseconds total_;
  Clock::time_point deadline_;
};

// Owns the GError that a GLib call writes through `&error`. GLib expects that pointer to be null
// on entry, so each call that can fail gets a fresh ErrorText.
struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() {
    if (error) g_error_free(error);
  }
  std::string message() const {
    if (!error) return "unknown error";
    // Stripping cuts the "GDBus.Error:name:" prefix out of the message in place. For errors GIO
    // has no mapping for, remote_name() finds the name in that very prefix, so only a copy is
    // stripped.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string out = copy->message ? copy->message : "unknown error";
    g_error_free(copy);
    return out;
  }
  std::string remote_name() const {
    if (!error) return {};
    // Null for an error raised locally, such as a time-out. The empty string returned then equals
    // no D-Bus error name.
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string out = name ? name : "";
    g_free(name);
    return out;
  }
};

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// ---- running asynchronous GIO operations on a private context, within a budget ----

struct Pending {
  // Null until the operation completes; afterwards a reference that run_async passes on to its
  // caller.
  GAsyncResult* result = nullptr;
  bool abandoned = false;  // the waiter gave up; whoever completes it frees it
};

// Runs while run_async iterates the context, or later from drain() when the waiter has already
// left. In the late case nobody wants the result, so no reference is taken and the Pending is
// freed here.
void on_ready(GObject*, GAsyncResult* res, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (pending->abandoned) {
    delete pending;
    return;
  }
  // GIO releases its own reference once the callback returns, so one must be taken to carry the
  // result out.
  pending->result = G_ASYNC_RESULT(g_object_ref(res));
}

// Only asks for cancellation. The operation still has to complete through on_ready, normally with
// a "cancelled" error, and run_async goes on waiting for that.
gboolean on_deadline(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean on_grace_over(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

using Starter = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Starts the operation with `context` as the thread-default context and iterates that context until the
// operation completes; at the deadline the operation is cancelled. Returns the result (owned), or null
// when the operation had to be left unfinished. `cancelled` tells whether the deadline struck. The
// caller must be the only user of `context`.
GAsyncResult* run_async(GMainContext* context, const Budget& budget, const Starter& start, bool& cancelled) {
  // GIO delivers a completion to the context that was thread-default when the operation started.
  // Without the push, on_ready would be queued on another context and the loop below would never
  // see it.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto* pending = new Pending;
  start(cancellable, on_ready, pending);

  // An already spent budget still yields a 1 ms timer, so the operation is started and then
  // cancelled almost at once.
  GSource* deadline = g_timeout_source_new(static_cast<guint>(std::max(1, budget.remaining_ms())));
  // The source holds its own reference to the cancellable and gives it back through g_object_unref
  // when it is destroyed.
  g_source_set_callback(deadline, on_deadline, g_object_ref(cancellable), g_object_unref);
  g_source_attach(deadline, context);
  bool grace_over = false;
  GSource* grace = nullptr;
  // Leaves on completion or when the grace period after a cancellation is over. With 300 ms of
  // budget left, an operation that ignores its cancellation is given up after about 1300 ms.
  while (pending->result == nullptr && !grace_over) {
    if (grace == nullptr && g_cancellable_is_cancelled(cancellable)) {
      grace = g_timeout_source_new(kCancelGraceMs);
      g_source_set_callback(grace, on_grace_over, &grace_over, nullptr);
      g_source_attach(grace, context);
    }
    // Blocks until a source is ready. The deadline timer, and after it the grace timer, make sure
    // that something wakes it.
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(deadline);
  g_source_unref(deadline);
  // The grace source points at the local `grace_over`, so it must be off the context before this
  // function returns.
  if (grace != nullptr) {
    g_source_destroy(grace);
    g_source_unref(grace);
  }
  // May be true together with a successful result, when the completion and the deadline fell close
  // together. Callers therefore look at the result first and use this flag only to explain a
  // failure.
  cancelled = g_cancellable_is_cancelled(cancellable);
  GAsyncResult* result = pending->result;
  // Exactly one side frees the Pending: this function when the result has arrived, otherwise
  // on_ready, once a later iteration of the same context delivers the late completion.
  if (result == nullptr) pending->abandoned = true;
  else delete pending;
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  return result;
}

// Dispatches what is ready without blocking. Late completions of abandoned operations are among
// it, and they free their Pending here.
void drain(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// ---- connection and session ----

Outcome<GDBusConnection*> connect_bus(GMainContext* context, const std::optional<std::string>& bus_address,
                                      const Budget& budget) {
  std::string address;
  // A given address takes the place of the session bus lookup altogether.
  if (bus_address) {
    address = *bus_address;
  } else {
    ErrorText err;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
    if (found == nullptr) return std::unexpected(Failure{Failure::Kind::no_bus, "no session bus: " + err.message()});
    address = found;
    g_free(found);
  }
  bool cancelled = false;
  GAsyncResult* result = run_async(
      context, budget,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        // Makes a private connection, not GIO's shared one, so closing it affects no other D-Bus
        // user in the process. The message-bus flag has GIO perform the Hello exchange, without
        // which a bus daemon accepts no calls.
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, c, cb, data);
      },
      cancelled);
  // Null means that even the cancellation did not complete within the grace period.
  if (result == nullptr) return std::unexpected(budget.timed_out("connecting to the session bus"));
  ErrorText err;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &err.error);
  g_object_unref(result);
  if (connection == nullptr) {
    // Checked before the error, which would only say that the operation was cancelled. The kind
    // matters too, as only `timed_out` starts the quiet period.
    if (cancelled) return std::unexpected(budget.timed_out("connecting to the session bus"));
    // A missing socket or one without a listener means there is no bus, which the probe reports as
    // absent. Any other failure leaves the question open, and the probe says unknown.
    const bool nobody_listens = g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                                g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
    return std::unexpected(Failure{nobody_listens ? Failure::Kind::no_bus : Failure::Kind::broken,
                                   "cannot connect to the session bus: " + err.message()});
  }
  // The store must outlive a bus that goes away; GIO's default would end the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void close_and_unref(GDBusConnection* connection) {
  if (connection == nullptr) return;
  // Begins the close without waiting for it, so an unresponsive bus cannot block here. Sessions
  // still held by other threads keep the object alive, but their calls on it then fail.
  g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
  g_object_unref(connection);
}

// libsecret 0.20's SecretService constructor puts every instance on the shared session-bus connection
// (whose loss ends the process). This subtype skips that one step, so the proxy can live on the store's
// own connection; everything else is libsecret's.
struct OwnBusService {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent.
  SecretService parent;
};
struct OwnBusServiceClass {
  SecretServiceClass parent_class;
};

// Calls the GDBusProxy constructor directly, jumping over the one of SecretService in between.
// Peeking is enough, because the proxy class exists as long as a class derived from it does.
GObject* own_bus_constructor(GType type, guint count, GObjectConstructParam* params) {
  auto* proxy_class = G_OBJECT_CLASS(g_type_class_peek(G_TYPE_DBUS_PROXY));
  return proxy_class->constructor(type, count, params);
}

void own_bus_class_init(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->constructor = own_bus_constructor; }

GType own_bus_service_type() {
  // A type name can be registered only once per process. The static local does that on first use,
  // also when several threads arrive together.
  static const GType type =
      g_type_register_static_simple(SECRET_TYPE_SERVICE, "QuorvaOwnBusSecretService", sizeof(OwnBusServiceClass),
                                    own_bus_class_init, sizeof(OwnBusService), nullptr, GTypeFlags{});
  return type;
}

// A SecretService proxy on our own connection with an open transfer session. The proxy neither loads
// properties nor follows signals: every value this store needs is asked for when it is needed.
Outcome<SecretService*> open_session(GMainContext* context, GDBusConnection* connection, const Budget& budget) {
  bool cancelled = false;
  GAsyncResult* result = run_async(
      context, budget,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        // The name and value pairs are GObject properties and end with the null. "g-flags" belongs
        // to the proxy and "flags" to libsecret; the latter makes opening the transfer session
        // part of the initialisation, so it falls under the same deadline.
        g_async_initable_new_async(
            own_bus_service_type(), G_PRIORITY_DEFAULT, c, cb, data, "g-flags",
            static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
            "g-name", kBusName, "g-connection", connection, "g-object-path", kServicePath, "g-interface-name",
            kServiceIface, "flags", SECRET_SERVICE_OPEN_SESSION, nullptr);
      },
      cancelled);
  if (result == nullptr) return std::unexpected(budget.timed_out("opening a session"));
  ErrorText err;
  // The finish call needs the object that started the operation. The getter returns a new
  // reference, released below along with the result.
  GObject* source = g_async_result_get_source_object(result);
  GObject* object = g_async_initable_new_finish(G_ASYNC_INITABLE(source), result, &err.error);
  g_object_unref(source);
  g_object_unref(result);
  if (object == nullptr) {
    if (cancelled) return std::unexpected(budget.timed_out("opening a session"));
    return std::unexpected(Failure{Failure::Kind::broken, "cannot open a session: " + err.message()});
  }
  auto* service = SECRET_SERVICE(object);
  // GetSecrets and the encoding of secrets both name this session path, so a proxy without one is
  // of no use to the store.
  if (secret_service_get_session_dbus_path(service) == nullptr) {
    g_object_unref(service);
    return std::unexpected(Failure{Failure::Kind::broken, "no session was opened"});
  }
  return service;
}

// ---- D-Bus calls ----

Outcome<Variant> call(GDBusConnection* connection, const Budget& budget, const char* destination, const char* path,
                      const char* iface, const char* method, GVariant* params, const char* reply_type) {
  // g_variant_new returns a floating reference, which GIO would consume. Sinking it first makes
  // `owned_params` the owner on every path, including the early return for a spent budget.
  if (params != nullptr) g_variant_ref_sink(params);
  Variant owned_params(params);
  if (budget.expired()) return std::unexpected(budget.timed_out(method));
  ErrorText err;
  // GIO checks the reply against `reply_type` and fails the call on a mismatch, so callers can
  // unpack with the matching format string unchecked. The lower bound of 1 ms covers time running
  // out after the check above.
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, iface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, std::max(1, budget.remaining_ms()),
                                                nullptr, &err.error);
  if (reply != nullptr) return Variant(reply);
  // Kept apart from `broken` because run() answers the two differently: a silent service is left
  // alone for a while, a broken connection is rebuilt.
  if (g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return std::unexpected(budget.timed_out(method));
  if (err.remote_name() == kLockedError)
    return std::unexpected(Failure{Failure::Kind::locked, std::string(method) + ": the keyring is locked"});
  return std::unexpected(Failure{Failure::Kind::broken, std::string(method) + ": " + err.message()});
}

// For calls to the keyring service itself. The probe uses call() directly, since its questions go
// to the bus daemon.
Outcome<Variant> call_service(GDBusConnection* connection, const Budget& budget, const char* path, const char* iface,
                              const char* method, GVariant* params, const char* reply_type) {
  return call(connection, budget, kBusName, path, iface, method, params, reply_type);
}

struct Collection {
  std::string path;  // "/" when the alias names none
  bool locked = false;
};

// What the "default" alias names, and whether it is locked. Nothing is unlocked here.
Outcome<Collection> read_default_collection(GDBusConnection* connection, const Budget& budget) {
  auto alias = call_service(connection, budget, kServicePath, kServiceIface, "ReadAlias",
                            g_variant_new("(s)", "default"), "(o)");
  if (!alias) return std::unexpected(alias.error());
  const char* path = nullptr;
  // "&o" lends a pointer into the reply, so the path is copied into the Collection while `alias`
  // is alive.
  g_variant_get(alias->get(), "(&o)", &path);
  Collection collection{path, false};
  // There is no object to ask about a lock. `locked` then stays false, so callers must test for
  // "/" before they look at it.
  if (collection.path == "/") return collection;

  auto locked = call_service(connection, budget, collection.path.c_str(), kPropertiesIface, "Get",
                             g_variant_new("(ss)", kCollectionIface, "Locked"), "(v)");
  if (!locked) return std::unexpected(locked.error());
  GVariant* value = nullptr;
  g_variant_get(locked->get(), "(v)", &value);
  // A value that is not a boolean counts as locked, so an odd answer leads to a refusal and not to
  // a read or write.
  collection.locked = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
  g_variant_unref(value);
  return collection;
}

// The default keyring's object path, when it exists and is unlocked.
Outcome<std::string> default_collection(GDBusConnection* connection, const Budget& budget) {
  // Asked afresh by each get, put and remove, because the user may lock the keyring or change the
  // default between two operations.
  auto collection = read_default_collection(connection, budget);
  if (!collection) return std::unexpected(collection.error());
  if (collection->path == "/") return std::unexpected(Failure{Failure::Kind::refused, "no default keyring"});
  if (collection->locked) return std::unexpected(Failure{Failure::Kind::locked, "the default keyring is locked"});
  return std::move(collection->path);
}

// ---- prompts the user answers ----

struct PromptWait {
  // The plain fields are set by callbacks that run on the thread iterating the prompt's context.
  // `stopped` is atomic because the thread that requests the stop sets it.
  bool completed = false;
  bool dismissed = false;
  std::string result;  // the object path a CreateCollection prompt completes with
  bool timed_out = false;
  std::atomic<bool> stopped{false};
};

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  // A signal of another shape is ignored, and the wait goes on until a proper answer, the time-out
  // or a stop.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
  gboolean dismissed = FALSE;
  GVariant* result = nullptr;
  g_variant_get(params, "(bv)", &dismissed, &result);
  wait->completed = true;
  wait->dismissed = dismissed;
  // Other result types leave the string empty, which create_default_keyring takes to mean that no
  // keyring was made.
  if (g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH)) wait->result = g_variant_get_string(result, nullptr);
  g_variant_unref(result);
}

gboolean on_prompt_timeout(gpointer data) {
  static_cast<PromptWait*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

// Shows the prompt (Prompt with no parent window) and waits for its Completed signal; returns the path it
// completed with. Left unanswered or stopped, the prompt is dismissed.
Outcome<std::string> perform_prompt(GDBusConnection* connection, const Budget& budget, const std::string& prompt,
                                    std::chrono::milliseconds wait_for, const std::stop_token& stop) {
  GMainContext* context = g_main_context_new();
  PromptWait wait;
  // Subscribed before the prompt is shown, on a context of this call alone, so no answer is missed and
  // the store's other calls are not held up.
  g_main_context_push_thread_default(context);
  // GIO remembers the context that is thread-default at this moment and delivers the signal there,
  // so the push is needed only around this call. The object path limits it to this one prompt.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection, nullptr, kPromptIface, "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_prompt_completed, &wait, nullptr);
  g_main_context_pop_thread_default(context);

  // Only the request to show the prompt is charged to the operation's budget. The user's answer
  // has its own limit, `wait_for`, which starts once the service has accepted the request.
  auto shown = call_service(connection, budget, prompt.c_str(), kPromptIface, "Prompt", g_variant_new("(s)", ""),
                            nullptr);
  if (shown) {
    GSource* deadline = g_timeout_source_new(static_cast<guint>(std::max<long long>(1, wait_for.count())));
    g_source_set_callback(deadline, on_prompt_timeout, &wait, nullptr);
    g_source_attach(deadline, context);
    {
      // Runs on the thread that requests the stop, or right here if that has already happened. The
      // flag is set before the wakeup; the other way round, the loop could wake, see no stop and
      // block again. Leaving the block waits for a running callback, so `wait` and `context` are
      // not touched afterwards.
      std::stop_callback on_stop(stop, [&] {
        wait.stopped = true;
        g_main_context_wakeup(context);
      });
      while (!wait.completed && !wait.timed_out && !wait.stopped.load()) g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(deadline);
    g_source_unref(deadline);
  }
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  // Runs what is still queued on the context while `wait`, which the subscription points to, is
  // alive.
  drain(context);
  g_main_context_unref(context);

  if (!shown) return std::unexpected(shown.error());
  // An answer takes precedence over a time-out or stop noticed in the same round, and only an
  // uncompleted prompt is dismissed.
  if (!wait.completed) {
    // A budget of its own, because the operation's budget may well have run out while the user was
    // thinking.
    Budget dismiss{std::chrono::milliseconds(kDismissMs)};
    (void)call_service(connection, dismiss, prompt.c_str(), kPromptIface, "Dismiss", nullptr, nullptr);
    if (wait.stopped.load()) return std::unexpected(Failure{Failure::Kind::refused, "the prompt was abandoned"});
    return std::unexpected(Failure{Failure::Kind::refused, "nobody answered the prompt within " +
                                                               std::to_string(wait_for.count()) + " ms"});
  }
  if (wait.dismissed) return std::unexpected(Failure{Failure::Kind::dismissed, "the prompt was dismissed"});
  return wait.result;
}

// Returns a floating variant for the caller to place in a larger one. Searches leave the schema
// out: an item matches when it carries all the attributes asked for, so items stored without a
// schema are found too.
GVariant* attributes(const std::string& service, const std::string& key, bool with_schema) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", service.c_str());
  g_variant_builder_add(&builder, "{ss}", "key", key.c_str());
  // libsecret's convention, so keyring managers show what the item is.
  if (with_schema) g_variant_builder_add(&builder, "{ss}", "xdg:schema", kSecretSchemaName.data());
  return g_variant_builder_end(&builder);
}

// Finds the items carrying both attributes. No match is an empty list, not a failure. The paths
// are sorted because get() looks them up with a binary search.
Outcome<std::vector<std::string>> search(GDBusConnection* connection, const Budget& budget,
                                         const std::string& collection, const std::string& service,
                                         const std::string& key) {
  auto reply = call_service(connection, budget, collection.c_str(), kCollectionIface, "SearchItems",
                            g_variant_new("(@a{ss})", attributes(service, key, false)), "(ao)");
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> paths;
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(ao)", &iter);
  const char* path = nullptr;
  while (g_variant_iter_next(iter, "&o", &path)) paths.emplace_back(path);
  g_variant_iter_free(iter);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A prompt path other than "/" means the service wants to ask the user: dismiss it and refuse.
Outcome<void> refuse_prompt(GDBusConnection* connection, const Budget& budget, const char* prompt,
                            std::string_view what) {
  // "/" is how the protocol says that no prompt is needed.
  if (std::strcmp(prompt, "/") == 0) return {};
  // Takes the smaller of the dismissal limit and the time left: 4000 ms left gives 1000, 300 left
  // gives 300, and a spent budget still gives 1.
  Budget dismiss(std::chrono::milliseconds(std::min(kDismissMs, std::max(1, budget.remaining_ms()))));
  (void)call_service(connection, dismiss, prompt, kPromptIface, "Dismiss", nullptr, nullptr);
  return std::unexpected(Failure{Failure::Kind::refused, std::string(what) + ": the service asked for a prompt"});
}

// The service may answer Delete with a prompt in place of doing it. That prompt is dismissed and
// the deletion counts as refused.
Outcome<void> delete_item(GDBusConnection* connection, const Budget& budget, const std::string& item) {
  auto reply = call_service(connection, budget, item.c_str(), kItemIface, "Delete", nullptr, "(o)");
  if (!reply) return std::unexpected(reply.error());
  const char* prompt = nullptr;
  g_variant_get(reply->get(), "(&o)", &prompt);
  return refuse_prompt(connection, budget, prompt, "Delete");
}

std::string label_for(const std::string& service, std::string_view key) {
  std::string label = service + ": ";
  // Control characters become '/', so service "app" and key "a", newline, "b" give "app: a/b". The
  // cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
  // there and be replaced as well.
  for (char c : key) label += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '/' : c;
  return label;
}

// Only undecodable base64 is reported as a serialization error. Text that is not UTF-8
// (`bad_payload`) becomes a backend error like the rest.
StorageError to_storage_error(const Failure& failure) {
  if (failure.kind == Failure::Kind::serialization) return StorageError::serialization(failure.text);
  return StorageError::backend("Secret Service: " + failure.text);
}

// Returns the objection, or nothing when the key is fine. The attributes are built from C strings,
// so a key "a", zero byte, "b" would be cut to "a" and hit another key's item; D-Bus strings must
// also be UTF-8.
std::optional<Failure> check_key(std::string_view key) {
  if (key.find('\0') != std::string_view::npos)
    return Failure{Failure::Kind::refused, "the key contains a zero byte"};
  if (!json::is_valid_utf8(key)) return Failure{Failure::Kind::refused, "the key is not UTF-8"};
  return std::nullopt;
}

}  // namespace

// ---- the store ----

struct SecretServiceStore::Impl {
  // Guards the three pointers below. It is held while a connection or session is being opened, but
  // not while an operation uses them.
  std::mutex mutex;
  // Only the thread holding `mutex` iterates it: opening connections and sessions, and draining what the
  // bus queued for them.
  GMainContext* context = g_main_context_new();
  GDBusConnection* connection = nullptr;
  // Lives on `connection`, so it is set only while that is set, and both are dropped together.
  SecretService* service = nullptr;
  // Steady-clock ticks before which the service is not asked again; the lowest value when it is not resting.
  static constexpr Clock::rep kNotResting = std::numeric_limits<Clock::rep>::min();
  // The lowest value needs no special case: no clock reading is below it, so the check in run()
  // lets the call through.
  std::atomic<Clock::rep> quiet_until{kNotResting};

  // The context goes last. Connection and session are released first, and the drain then lets
  // completions that are ready free what they hold.
  ~Impl() {
    std::lock_guard lock(mutex);
    forget_locked();
    drain(context);
    g_main_context_unref(context);
  }

  // The caller must hold `mutex`. Either pointer may be null, so it also serves a connection whose
  // session never opened.
  void forget_locked() {
    if (service != nullptr) g_object_unref(service);
    service = nullptr;
    close_and_unref(connection);
    connection = nullptr;
  }

  // References to the open connection and session, opened first when needed.
  struct Session {
    GDBusConnection* connection;
    SecretService* service;
    // Takes references of its own, so another thread may forget the cached pair while this
    // operation still uses it.
    Session(GDBusConnection* c, SecretService* s)
        : connection(G_DBUS_CONNECTION(g_object_ref(c))), service(SECRET_SERVICE(g_object_ref(s))) {}
    Session(Session&& other) noexcept : connection(std::exchange(other.connection, nullptr)),
                                        service(std::exchange(other.service, nullptr)) {}
    // The swap leaves the old references in `other`, whose destructor releases them. run() depends
    // on this when it replaces a failed session with a new one.
    Session& operator=(Session&& other) noexcept {
      std::swap(connection, other.connection);
      std::swap(service, other.service);
      return *this;
    }
    Session(const Session&) = delete;
    ~Session() {
      if (service) g_object_unref(service);
      if (connection) g_object_unref(connection);
    }
  };

  // `reused`: set when the session was already open before this call.
  Outcome<Session> session(const SecretServiceEndpoint& endpoint, const Budget& budget, bool& reused) {
    // Held through connecting as well, so threads arriving together share one new connection. The
    // wait for the lock counts against each caller's budget, which was started before.
    std::lock_guard lock(mutex);
    drain(context);
    if (connection != nullptr && g_dbus_connection_is_closed(connection)) forget_locked();
    // Decided after a closed connection has been dropped. It is false if either part has to be
    // opened now, and run() then does not retry, since a new session that fails is not a stale
    // one.
    reused = connection != nullptr && service != nullptr;
    if (connection == nullptr) {
      auto c = connect_bus(context, endpoint.bus_address, budget);
      if (!c) return std::unexpected(c.error());
      connection = *c;
    }
    if (service == nullptr) {
      auto s = open_session(context, connection, budget);
      if (!s) return std::unexpected(s.error());
      service = *s;
    }
    return Session(connection, service);
  }

  // Drops the cached connection if it is still the one that failed, so the next operation starts afresh
  // (the service may have been restarted, taking our transfer session with it).
  void forget(const Session& failed) {
    std::lock_guard lock(mutex);
    // Another thread may have put a new pair in place already, and that one must stay. Comparing
    // addresses is reliable because `failed` still holds references, so neither address can have
    // been reused.
    if (connection == failed.connection && service == failed.service) forget_locked();
  }

  // Runs `body` with an open session and the time budget, without holding `mutex`. The body may
  // run twice, so it has to bear being repeated from the start after a partial first run.
  template <class T, class Fn>
  StorageResult<T> run(const SecretServiceEndpoint& endpoint, Fn&& body) {
    // Refuses at once during the quiet period, before any lock or D-Bus call, so callers do not
    // each wait out a full time-out on a hanging service.
    const auto now = Clock::now().time_since_epoch().count();
    if (now < quiet_until.load())
      return std::unexpected(StorageError::backend(
          "Secret Service: it did not answer in time a moment ago; not asking again yet"));
    Budget budget(endpoint.operation_timeout);
    bool reused = false;
    auto open = session(endpoint, budget, reused);
    Outcome<T> outcome = open ? body(*open, budget) : Outcome<T>(std::unexpected(open.error()));
    // A session kept from earlier dies with the service (a restarted keyring): open a new one once.
    if (!outcome && outcome.error().kind == Failure::Kind::broken && open && reused && !budget.expired()) {
      // Must come before session(), which would otherwise hand back the same broken pair. The
      // second attempt goes on with the budget of the first, so the retry does not lengthen the
      // operation.
      forget(*open);
      open = session(endpoint, budget, reused);
      outcome = open ? body(*open, budget) : Outcome<T>(std::unexpected(open.error()));
    }
    if (outcome) {
      if constexpr (std::is_void_v<T>) return {};
      else return std::move(*outcome);
    }
    const Failure& failure = outcome.error();
    if (failure.kind == Failure::Kind::timed_out) {
      // Counted from now, the end of the failed operation. With a pause of 30 s, calls in the next
      // 30 s fail immediately and the first one after that asks the service again.
      const auto pause = std::chrono::duration_cast<Clock::duration>(endpoint.retry_after_timeout).count();
      quiet_until.store(Clock::now().time_since_epoch().count() + pause);
    }
    // Reached when a fresh session broke, the retry failed too, or no time was left for one. When
    // opening itself failed there is no Session to compare with, and nothing is dropped.
    if (failure.kind == Failure::Kind::broken && open) forget(*open);
    return std::unexpected(to_storage_error(failure));
  }
};

// Makes no D-Bus call: the connection is opened by the first operation that needs it.
SecretServiceStore::SecretServiceStore(SecretServiceEndpoint endpoint)
    : endpoint_(std::move(endpoint)), impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file defines.
SecretServiceStore::~SecretServiceStore() = default;

// A key without an item is a success holding nullopt, so callers can tell "not stored" from "could
// not be read".
StorageResult<std::optional<Bytes>> SecretServiceStore::get(std::string_view key_view) {
  if (auto bad = check_key(key_view)) return std::unexpected(to_storage_error(*bad));
  const std::string key(key_view);
  return impl_->run<std::optional<Bytes>>(endpoint_, [&](Impl::Session& s, const Budget& budget)
                                                         -> Outcome<std::optional<Bytes>> {
    auto collection = default_collection(s.connection, budget);
    if (!collection) return std::unexpected(collection.error());
    auto items = search(s.connection, budget, *collection, endpoint_.service, key);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::nullopt;

    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const auto& item : *items) g_variant_builder_add(&paths, "o", item.c_str());
    // Fetches the secrets of all matches in one call. The session path tells the service which
    // transfer session to encode them for.
    auto reply = call_service(s.connection, budget, kServicePath, kServiceIface, "GetSecrets",
                              g_variant_new("(@aoo)", g_variant_builder_end(&paths),
                                            secret_service_get_session_dbus_path(s.service)),
                              "(a{o(oayays)})");
    if (!reply) return std::unexpected(reply.error());

    // Every matching item must have answered (a locked item is left out) and all must agree.
    std::optional<std::string> text;
    // The service leaves locked items out of its reply without an error. With two matches and one
    // of them locked, one answers, 1 differs from 2, and the read fails as locked.
    std::size_t answered = 0;
    std::optional<Failure> failure;
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(a{o(oayays)})", &iter);
    const char* path = nullptr;
    GVariant* encoded = nullptr;
    // "&o" only lends the path, while "@" hands over a new reference to the secret each round,
    // which `owned` releases on every way out of the loop body.
    while (g_variant_iter_next(iter, "{&o@(oayays)}", &path, &encoded)) {
      Variant owned(encoded);
      // Skips entries nobody asked for, and the remaining ones after a failure. The binary search
      // relies on the order search() leaves the paths in.
      if (failure || !std::binary_search(items->begin(), items->end(), std::string(path))) continue;
      ++answered;
      SecretValue* value = secret_service_decode_dbus_secret(s.service, encoded);
      if (value == nullptr) {
        // Reported as `broken` so that run() drops the session, and opens a new one and reads
        // again if this one was kept from earlier.
        failure = Failure{Failure::Kind::broken, "cannot decode the secret of the session"};
        continue;
      }
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      std::string this_text(data, length);
      secret_value_unref(value);
      // Duplicates with equal text are accepted. Differing ones are refused, as nothing here tells
      // which of them is current.
      if (text && *text != this_text)
        failure = Failure{Failure::Kind::refused, "several items with different secrets match the key"};
      else if (!text)
        text = this_text;
      wipe(this_text);
    }
    g_variant_iter_free(iter);
    // Wipes the secret text on each return below, failures included. It is declared after `text`
    // and so destroyed before it, while the string still exists.
    struct Wipe {
      std::optional<std::string>& t;
      ~Wipe() {
        if (t) wipe(*t);
      }
    } wipe_text{text};
    // Must precede the count check: items after a failure are not counted, so the read would
    // wrongly be reported as locked.
    if (failure) return std::unexpected(*failure);
    if (answered != items->size())
      return std::unexpected(Failure{Failure::Kind::locked, "the item is locked"});

    // `text` is set here: there was at least one item, all of them answered and none failed.
    if (!json::is_valid_utf8(*text))
      return std::unexpected(Failure{Failure::Kind::bad_payload, "stored secret is not UTF-8"});
    auto bytes = crypto::base64::decode(*text);
    if (!bytes)
      return std::unexpected(
          Failure{Failure::Kind::serialization, std::string(crypto::base64::error_text(bytes.error()))});
    return std::optional<Bytes>(std::move(*bytes));
  });
}

// Stores the new item first and removes duplicates afterwards, so the key is not left without a
// value when a step in between fails.
StorageResult<void> SecretServiceStore::put(std::string_view key_view, std::span<const std::uint8_t> value) {
  if (auto bad = check_key(key_view)) return std::unexpected(to_storage_error(*bad));
  if (value.empty())
    return std::unexpected(StorageError::backend("Secret Service: an empty value cannot be stored"));
  const std::string key(key_view);
  return impl_->run<void>(endpoint_, [&](Impl::Session& s, const Budget& budget) -> Outcome<void> {
    auto collection = default_collection(s.connection, budget);
    if (!collection) return std::unexpected(collection.error());

    // Keyring secrets are treated as text here, so arbitrary bytes go in as base64, the form get()
    // decodes.
    std::string text = crypto::base64::encode(value);
    SecretValue* secret_value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    // secret_value_new made its own copy, so the local text can be cleared before the slower D-Bus
    // work.
    wipe(text);
    GVariant* secret = secret_service_encode_dbus_secret(s.service, secret_value);
    secret_value_unref(secret_value);
    if (secret == nullptr)
      return std::unexpected(Failure{Failure::Kind::broken, "cannot encode the secret for the session"});

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label_for(endpoint_.service, key).c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes(endpoint_.service, key, true));
    // The final TRUE asks the service to replace an item with the same attributes, so storing a
    // key again does not pile up items.
    auto reply = call_service(s.connection, budget, collection->c_str(), kCollectionIface, "CreateItem",
                              g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), secret, TRUE),
                              "(oo)");
    if (!reply) return std::unexpected(reply.error());
    const char* item_path = nullptr;
    const char* prompt = nullptr;
    g_variant_get(reply->get(), "(&o&o)", &item_path, &prompt);
    // Comes before the look at the item path, because the service returns "/" for the item when it
    // wants a prompt first.
    if (auto refused = refuse_prompt(s.connection, budget, prompt, "CreateItem"); !refused)
      return std::unexpected(refused.error());
    const std::string item = item_path;
    if (item == "/") return std::unexpected(Failure{Failure::Kind::broken, "CreateItem: no item was created"});

    // Other items for the same key (made by another program) would make reads ambiguous.
    auto items = search(s.connection, budget, *collection, endpoint_.service, key);
    if (!items) return std::unexpected(items.error());
    for (const auto& other : *items) {
      // Spares the item just written, which the search finds as well.
      if (other == item) continue;
      if (auto removed = delete_item(s.connection, budget, other); !removed) return std::unexpected(removed.error());
    }
    return {};
  });
}

// Deletes each item that matches, including duplicates made elsewhere. No match is a success, so
// removing twice is fine. The first failure ends the loop and items already deleted stay deleted;
// calling again takes up the rest.
StorageResult<void> SecretServiceStore::remove(std::string_view key_view) {
  if (auto bad = check_key(key_view)) return std::unexpected(to_storage_error(*bad));
  const std::string key(key_view);
  return impl_->run<void>(endpoint_, [&](Impl::Session& s, const Budget& budget) -> Outcome<void> {
    auto collection = default_collection(s.connection, budget);
    if (!collection) return std::unexpected(collection.error());
    auto items = search(s.connection, budget, *collection, endpoint_.service, key);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      if (auto removed = delete_item(s.connection, budget, item); !removed) return std::unexpected(removed.error());
    }
    return {};
  });
}

// Reports the state without unlocking or prompting. A locked or missing keyring is an ordinary
// answer here, while get, put and remove turn it into an error.
StorageResult<DefaultKeyring> SecretServiceStore::default_keyring() {
  return impl_->run<DefaultKeyring>(endpoint_, [&](Impl::Session& s, const Budget& budget) -> Outcome<DefaultKeyring> {
    auto collection = read_default_collection(s.connection, budget);
    if (!collection) return std::unexpected(collection.error());
    if (collection->path == "/") return DefaultKeyring::missing;
    return collection->locked ? DefaultKeyring::locked : DefaultKeyring::ready;
  });
}

// The stop token matters only while the user's answer is awaited. Until then the calls are bounded
// by the operation's budget.
StorageResult<KeyringCreation> SecretServiceStore::create_default_keyring(std::stop_token stop) {
  return impl_->run<KeyringCreation>(endpoint_, [&](Impl::Session& s,
                                                     const Budget& budget) -> Outcome<KeyringCreation> {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    // Passing the alias "default" makes the new keyring the one read_default_collection finds from
    // then on.
    auto reply = call_service(s.connection, budget, kServicePath, kServiceIface, "CreateCollection",
                              g_variant_new("(@a{sv}s)", g_variant_builder_end(&properties), "default"), "(oo)");
    if (!reply) return std::unexpected(reply.error());
    const char* path = nullptr;
    const char* prompt = nullptr;
    g_variant_get(reply->get(), "(&o&o)", &path, &prompt);
    // Holds the new path only if no prompt was needed. Otherwise the service sends "/" here and
    // the real path comes with the prompt's answer.
    std::string created = path;
    if (std::strcmp(prompt, "/") != 0) {
      auto answered = perform_prompt(s.connection, budget, prompt, endpoint_.prompt_timeout, stop);
      // The user saying no is a normal result for the caller, not an error. A prompt left
      // unanswered or stopped is one.
      if (!answered && answered.error().kind == Failure::Kind::dismissed) return KeyringCreation::dismissed;
      if (!answered) return std::unexpected(answered.error());
      created = *answered;
    }
    if (created.empty() || created == "/")
      return std::unexpected(Failure{Failure::Kind::refused, "CreateCollection: no keyring was created"});
    return KeyringCreation::created;
  });
}

// ---- presence ----

SecretServiceProbe probe_secret_service(const SecretServiceEndpoint& endpoint) {
  // Works on its own context and connection, so it neither waits for a store's mutex nor disturbs
  // its session. It questions only the bus daemon, so asking does not start the keyring service.
  SecretServiceProbe probe;
  Budget budget(endpoint.operation_timeout);
  GMainContext* context = g_main_context_new();
  auto connection = connect_bus(context, endpoint.bus_address, budget);
  if (!connection) {
    probe.presence = connection.error().kind == Failure::Kind::no_bus ? SecretServicePresence::absent
                                                                        : SecretServicePresence::unknown;
    probe.detail = connection.error().text;
  } else {
    auto owner = call(*connection, budget, kBusDaemonName, kBusDaemonPath, kBusDaemonName, "NameHasOwner",
                      g_variant_new("(s)", kBusName), "(b)");
    if (!owner) {
      probe.detail = owner.error().text;
    } else {
      gboolean has_owner = FALSE;
      g_variant_get(owner->get(), "(b)", &has_owner);
      probe.has_owner = has_owner;
      // A service that is not running still counts as present if the bus can start it on the first
      // call. A failure of this question is noted in `detail` and does not undo a known owner.
      auto names = call(*connection, budget, kBusDaemonName, kBusDaemonPath, kBusDaemonName, "ListActivatableNames",
                        nullptr, "(as)");
      if (!names) {
        probe.detail = names.error().text;
      } else {
        GVariantIter* iter = nullptr;
        g_variant_get(names->get(), "(as)", &iter);
        const char* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name))
          if (std::strcmp(name, kBusName) == 0) probe.activatable = true;
        g_variant_iter_free(iter);
        probe.presence = (probe.has_owner || probe.activatable) ? SecretServicePresence::present
                                                                : SecretServicePresence::absent;
        if (probe.presence == SecretServicePresence::absent)
          probe.detail = "nobody owns org.freedesktop.secrets and the bus cannot start it";
      }
      // An owner alone is enough, whatever the second question gave.
      if (probe.has_owner) probe.presence = SecretServicePresence::present;
    }
    close_and_unref(*connection);
  }
  // Lets completions that are ready run before the context goes, including one left over from a
  // connection attempt that was given up.
  drain(context);
  g_main_context_unref(context);
  return probe;
}

}  // namespace quorva::storage
