/*
 * Exercises the D-Bus secret store end to end: values go in through the store and are then checked
 * through the store itself, through a separate raw D-Bus client, or in the kernel key store. The
 * fixture starts a private bus and then a keyring daemon on it for each test, and hands out
 * endpoints that point at that bus, so the store, the raw client and the daemon share one bus
 * address and one service name. Restarting the daemon on the same home keeps the stored items,
 * which the locking and restart tests rely on. Later tests replace the bus to cover activation, an
 * unreachable socket and a service that answers with prompts, then put the store under the kernel
 * layer. Several tests also measure elapsed time, because refusing quickly is part of the
 * behaviour they check.
 */
#include "storage/secret_service_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "diagnostics/log.hpp"
#include "storage/keychain.hpp"
#include "storage/layered_store.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace quorva::storage {
namespace {

using namespace std::chrono_literals;
using testing::GnomeKeyring;
using testing::PrivateSessionBus;

// The initialiser is run for its side effect: it registers the environment during static
// initialisation, before the tests run. googletest owns the object, so nothing here deletes it.
[[maybe_unused]] auto* const kSessionKeyring = ::testing::AddGlobalTestEnvironment(new testing::FreshSessionKeyring);

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Folds the three outcomes of a read into one string, so a single EXPECT_EQ covers error, missing
// and value. A stored value spelled "absent" or starting with "error:" would look the same as
// those outcomes, so test values must avoid both.
std::string text_of(const StorageResult<std::optional<Bytes>>& got) {
  if (!got) return "error:" + std::string(got.error().code());
  if (!*got) return "absent";
  return std::string(as_text(**got));
}

// Returns the call's result together with its duration. The result is held in a local first, so
// the clock is read again only after the call has finished.
template <class F>
auto timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto result = f();
  return std::pair(std::move(result), std::chrono::steady_clock::now() - start);
}

// The keyring as another client sees it, through a plain-text transfer session.
class RawKeyring {
 public:
  // Joins the bus as a client of its own, independent of the store under test, and opens a
  // transfer session. A failure throws, which fails the test that built the object.
  explicit RawKeyring(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(error->message);
    // With exit-on-close off, a bus that goes away just closes this connection instead of ending
    // the test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // The "plain" algorithm means secrets cross the bus unencrypted, so secret() can compare the
    // stored bytes directly and create() can send raw text.
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GVariant* output = nullptr;
    const char* path = nullptr;
    g_variant_get(reply, "(v&o)", &output, &path);
    // The path is borrowed from the reply, so it has to be copied before the reply is released
    // below.
    session_ = path;
    g_variant_unref(output);
    g_variant_unref(reply);
  }
  ~RawKeyring() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Makes one blocking call with a limit of 5000 ms. Floating params are consumed by the call, and
  // the caller owns the returned reply and must unref it. GDBus checks the reply against
  // reply_type, so a different shape arrives here as an error and the g_variant_get formats in the
  // callers can rely on it. Errors become exceptions that start with the method name.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* params,
                 const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.secrets", path.c_str(), iface, method,
                                                  params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error(std::string(method) + ": " + text);
    }
    return reply;
  }

  std::string default_collection() {
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"), "(o)");
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // Copies the borrowed path before the reply that owns it is released.
    std::string out = path;
    g_variant_unref(reply);
    return out;
  }

  // Unlocked and locked items with these attributes, in every collection.
  std::vector<std::string> search(const std::map<std::string, std::string>& attributes) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                           g_variant_new("(@a{ss})", g_variant_builder_end(&b)), "(aoao)");
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    // This format allocates two iterators, which are freed below. Their paths are borrowed, so the
    // loops copy each one into the result.
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    std::vector<std::string> out;
    const char* path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) out.emplace_back(path);
    while (g_variant_iter_next(locked, "&o", &path)) out.emplace_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(reply);
    return out;
  }

  // The item's secret bytes and content type.
  std::pair<std::string, std::string> secret(const std::string& item) {
    // GetSecrets takes a list of items and answers with a dictionary keyed by item path, so a list
    // of one is sent and the same path is looked up in the reply. If the service leaves the item
    // out, both returned strings stay empty.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&b, "o", item.c_str());
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "GetSecrets",
                           g_variant_new("(@aoo)", g_variant_builder_end(&b), session_.c_str()),
                           "(a{o(oayays)})");
    GVariant* secrets = g_variant_get_child_value(reply, 0);
    GVariant* entry = g_variant_lookup_value(secrets, item.c_str(), G_VARIANT_TYPE("(oayays)"));
    std::pair<std::string, std::string> out;
    if (entry != nullptr) {
      // The entry is (session, parameters, value, content type), so child 2 holds the secret bytes
      // and child 3 the type.
      GVariant* value = g_variant_get_child_value(entry, 2);
      gsize n = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
      // Assigning with an explicit length keeps NUL bytes, and the copy must happen before the
      // value is released.
      out.first.assign(data, n);
      const char* type = nullptr;
      g_variant_get_child(entry, 3, "&s", &type);
      out.second = type;
      g_variant_unref(value);
      g_variant_unref(entry);
    }
    g_variant_unref(secrets);
    g_variant_unref(reply);
    return out;
  }

  // Reads the item's attributes through the standard Properties interface. The reply wraps the
  // dictionary in a variant, which "(v)" unwraps into a new reference that needs its own unref.
  // Keys and values are borrowed and copied into the map.
  std::map<std::string, std::string> attributes(const std::string& item) {
    GVariant* reply = call(item, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)");
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::map<std::string, std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* k = nullptr;
    const char* v = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) out[k] = v;
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // An item written by another program: any secret text under our attributes.
  void create(const std::map<std::string, std::string>& attributes, std::string_view secret) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : attributes) g_variant_builder_add(&attrs, "{ss}", k.c_str(), v.c_str());
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("other"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", g_variant_builder_end(&attrs));
    // Passed as a byte array with a length rather than as a string, so the secret may hold bytes
    // that are not UTF-8, such as the "\xff\xfe" one test stores.
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
    GVariant* encoded = g_variant_new("(o@ay@ays)", session_.c_str(),
                                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1), value, "text/plain");
    // The final FALSE tells the service not to replace an item with equal attributes. Calling this
    // twice for one key therefore leaves two items, which the duplicate test needs.
    g_variant_unref(call(default_collection(), "org.freedesktop.Secret.Collection", "CreateItem",
                         g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&props), encoded, FALSE), "(oo)"));
  }

  void lock_default() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    // The temporary path string lives until the end of this statement, and the builder copies it,
    // so the borrowed pointer is valid for long enough.
    g_variant_builder_add(&b, "o", default_collection().c_str());
    g_variant_unref(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(@ao)", g_variant_builder_end(&b)), "(aoo)"));
  }

 private:
  GDBusConnection* connection_ = nullptr;
  // Object path of the transfer session. It goes into both GetSecrets and CreateItem, since a
  // secret is always encoded for a particular session.
  std::string session_;
};

// The fake service's record of the calls it received.
class RawCalls {
 public:
  explicit RawCalls(const std::string& address) : address_(address) {}
  // Opens a connection for each query and closes it afterwards, so only the address is kept. If
  // the call fails the list is empty, and a test expecting a certain number of calls then fails on
  // its count.
  std::vector<std::string> list() {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (c == nullptr) throw std::runtime_error(error->message);
    g_dbus_connection_set_exit_on_close(c, FALSE);
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.quorva.Test", "Calls", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    std::vector<std::string> out;
    if (reply != nullptr) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply, "(as)", &iter);
      const char* call = nullptr;
      while (g_variant_iter_next(iter, "&s", &call)) out.emplace_back(call);
      g_variant_iter_free(iter);
      g_variant_unref(reply);
    } else {
      g_error_free(error);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return out;
  }

 private:
  std::string address_;
};

// Gives each test its own directory, bus, daemon and service name, so that items and kernel keys
// from one test cannot be found by another.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "test keyring password";

  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. A test may point it elsewhere before
  // calling start_keyring(), which reads it anew each time.
  std::filesystem::path home_ = dir_.path() / "home";
  testing::ServiceKeysCleanup cleanup_{testing::unique_keyring_service("secretsvc")};
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<GnomeKeyring> keyring_;

  // The bus comes first because start_keyring() needs its address.
  void SetUp() override {
    bus_ = std::make_unique<PrivateSessionBus>(dir_.path());
    start_keyring(kPassword);
  }
  // Stops the daemon while its bus is still there, the reverse of the start order.
  void TearDown() override {
    keyring_.reset();
    bus_.reset();
  }

  // Starts a daemon on the current home_, replacing a running one. The explicit reset matters:
  // assigning alone would build the new daemon while the old one was still alive and owning the
  // name on the same bus. The same home brings the same items back, and no password leaves the
  // keyring without an unlock.
  void start_keyring(std::optional<std::string> password) {
    keyring_.reset();
    keyring_ = std::make_unique<GnomeKeyring>(
        GnomeKeyring::Options{home_, dir_.path() / "run", bus_->address(), std::move(password)});
  }

  SecretServiceEndpoint endpoint(std::chrono::milliseconds timeout = 5s) const {
    SecretServiceEndpoint e;
    e.service = cleanup_.service();
    e.bus_address = bus_->address();
    e.operation_timeout = timeout;
    // Must stay below the 800 ms that the stalled-service test sleeps before it asks again.
    e.retry_after_timeout = 700ms;
    return e;
  }

  // The attributes that identify an entry. The store also writes xdg:schema, but a search matches
  // items that carry at least the given attributes, so this pair finds the store's own items as
  // well as those made by RawKeyring::create().
  std::map<std::string, std::string> ours(std::string_view key) const {
    return {{"service", cleanup_.service()}, {"key", std::string(key)}};
  }
};

TEST_F(SecretServiceStoreTest, PutGetReplaceRemove) {
  SecretServiceStore store(endpoint());
  EXPECT_EQ(text_of(store.get("never_written")), "absent");
  EXPECT_TRUE(store.remove("never_written"));

  // Covers a lone NUL, plain text, bytes outside UTF-8, and two longer values, one of them all
  // NULs. Each length is checked by comparing whole values, so truncation at a NUL would show.
  const std::vector<Bytes> values = {
      {0x00}, bytes_of("ab"), {0xfb, 0xff, 0x00, 0x10, 0x80}, Bytes(768, 0xA5), Bytes(5000, 0x00),
  };
  // Each round writes to the same key, so five puts must leave the single item counted below.
  for (const auto& value : values) {
    ASSERT_TRUE(store.put("entry", value)) << value.size();
    auto got = store.get("entry");
    ASSERT_TRUE(got && *got) << value.size();
    EXPECT_EQ(**got, value);
  }
  RawKeyring raw(bus_->address());
  EXPECT_EQ(raw.search(ours("entry")).size(), 1u);  // replaced, never added

  ASSERT_TRUE(store.remove("entry"));
  EXPECT_EQ(text_of(store.get("entry")), "absent");
  EXPECT_TRUE(raw.search(ours("entry")).empty());

  // An empty value is refused with an error instead of being stored.
  auto empty = store.put("entry", Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), StorageError::Backend);
}

TEST_F(SecretServiceStoreTest, ItemHoldsTheKernelsBase64TextUnderServiceAndKeyAttributes) {
  SecretServiceStore store(endpoint());
  // The key contains a control character, as attributes must carry it unchanged. The hex escape
  // ends at "g" because that is not a hex digit; a following "a" to "f" or digit would be absorbed
  // into the escape.
  const std::string chunk_key = "paired_devices\x1Fg0a1c0";
  ASSERT_TRUE(store.put(chunk_key, Bytes{0xfb, 0xff}));

  RawKeyring raw(bus_->address());
  const auto items = raw.search(ours(chunk_key));
  ASSERT_EQ(items.size(), 1u);
  // The item path lies under the default collection, so the store wrote there and not to some
  // other keyring.
  EXPECT_TRUE(items[0].starts_with(raw.default_collection() + "/"));
  const auto [secret, type] = raw.secret(items[0]);
  // Worked out: fb ff is 11111011 11111111, split into six-bit groups 111110, 111111 and 1111
  // padded with 00, which are 62, 63 and 60. In the standard alphabet these are "+", "/" and "8",
  // and one "=" fills the group of four. The URL-safe alphabet would give "-_8=".
  EXPECT_EQ(secret, "+/8=");
  EXPECT_EQ(type, "text/plain");
  const auto attributes = raw.attributes(items[0]);
  EXPECT_EQ(attributes.at("service"), cleanup_.service());
  EXPECT_EQ(attributes.at("key"), chunk_key);
  EXPECT_EQ(attributes.at("xdg:schema"), "com.quorva.desktop.Secret");

  // Another service's item with the same key is not ours.
  SecretServiceEndpoint other = endpoint();
  other.service = cleanup_.service() + ".other";
  EXPECT_EQ(text_of(SecretServiceStore(other).get(chunk_key)), "absent");
}

TEST_F(SecretServiceStoreTest, StoredTextIsDecodedStrictly) {
  SecretServiceStore store(endpoint());
  RawKeyring raw(bus_->address());
  // "QUJD" alone decodes to "ABC", as the third item shows, so the trailing newline is the only
  // thing wrong with this one.
  raw.create(ours("not_base64"), "QUJD\n");
  raw.create(ours("not_utf8"), "\xff\xfe");
  raw.create(ours("fine"), "QUJD");

  auto bad = store.get("not_base64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageError::Serialization);
  auto binary = store.get("not_utf8");
  ASSERT_FALSE(binary);
  // Text that is not UTF-8 is reported as a backend error, unlike text that is valid but not
  // base64, which is a serialization error.
  EXPECT_EQ(binary.error().kind(), StorageError::Backend);
  EXPECT_EQ(text_of(store.get("fine")), "ABC");

  // Two items for one key: a read refuses to pick one when they differ; the next put leaves one.
  raw.create(ours("fine"), "WFla");
  // The two items now hold "QUJD" and "WFla", which decode to "ABC" and "XYZ".
  EXPECT_EQ(text_of(store.get("fine")), "error:backend");
  ASSERT_TRUE(store.put("fine", bytes_of("new")));
  EXPECT_EQ(raw.search(ours("fine")).size(), 1u);
  EXPECT_EQ(text_of(store.get("fine")), "new");
}

TEST_F(SecretServiceStoreTest, KeysTheBusCannotCarryAreRefused) {
  SecretServiceStore store(endpoint());
  // D-Bus strings must be valid UTF-8 without NUL bytes. The explicit length of 7 keeps the
  // embedded NUL in the first key; without it the string would end at "nul".
  for (std::string key : {std::string("nul\0key", 7), std::string("bad\xff utf8")}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text_of(store.get(key)), "error:backend");
    EXPECT_FALSE(store.put(key, bytes_of("v")));
    EXPECT_FALSE(store.remove(key));
  }
  // A refused key must not leave the store or its connection unusable for later calls.
  ASSERT_TRUE(store.put("still works", bytes_of("v")));
}

TEST_F(SecretServiceStoreTest, LockedKeyringIsRefusedAtOnceAndLeftUntouched) {
  SecretServiceStore store(endpoint());
  ASSERT_TRUE(store.put("kept", bytes_of("original")));
  // Locks the keyring from a second client, so the store is not told directly and has to discover
  // it from the service.
  RawKeyring(bus_->address()).lock_default();

  for (int i = 0; i < 2; ++i) {  // refusing is not a time-out: no back-off follows
    auto [got, took] = timed([&] { return store.get("kept"); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StorageError::Backend);
    EXPECT_NE(got.error().message().find("locked"), std::string::npos) << got.error().message();
    // Well under the endpoint's 5 s limit, so an answer that came only from waiting out the
    // time-out would fail here.
    EXPECT_LT(took, 2s);
  }
  // Covers replacing an entry, adding one and deleting one, since each must be refused separately.
  // The reads after the restart confirm that none took effect.
  EXPECT_FALSE(store.put("kept", bytes_of("overwritten")));
  EXPECT_FALSE(store.put("new", bytes_of("value")));
  EXPECT_FALSE(store.remove("kept"));

  // Unlocked again (a new start with the password), the entry is as it was.
  start_keyring(kPassword);
  SecretServiceStore after(endpoint());
  EXPECT_EQ(text_of(after.get("kept")), "original");
  EXPECT_EQ(text_of(after.get("new")), "absent");
}

TEST_F(SecretServiceStoreTest, KeyringThatWasNeverUnlockedIsAnError) {
  // A fresh home and no --unlock: the service runs but has no unlocked default keyring.
  home_ = dir_.path() / "fresh-home";
  // Replaces the unlocked daemon that SetUp() started.
  start_keyring(std::nullopt);
  SecretServiceStore store(endpoint());
  auto [got, took] = timed([&] { return store.get("k"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Backend);
  EXPECT_EQ(got.error().message(), "secret backend unavailable: Secret Service: no default keyring");
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(store.put("k", bytes_of("v")));
}

TEST_F(SecretServiceStoreTest, StalledServiceTimesOutAndIsNotAskedAgainForAWhile) {
  // Long enough for the resumed service to work through its backlog and answer on a loaded machine.
  const auto timeout = testing::scaled(3s);
  SecretServiceStore store(endpoint(timeout));
  ASSERT_TRUE(store.put("k", bytes_of("v")));

  // The daemon stays on the bus and keeps owning the name but stops answering, so only the
  // time-out can end the call.
  keyring_->pause();
  auto [first, first_took] = timed([&] { return store.get("k"); });
  ASSERT_FALSE(first);
  const std::string within = "no answer within " + std::to_string(timeout.count()) + " ms";
  EXPECT_NE(first.error().message().find(within), std::string::npos) << first.error().message();
  // The lower bound shows that the call really waited, with 50 ms of tolerance. The upper bound is
  // generous and scaled, so a slow machine does not fail it.
  EXPECT_GE(first_took, timeout - 50ms);
  EXPECT_LT(first_took, timeout + testing::scaled(10s));

  // Refused at once, without a call that would wait out the time-out again.
  auto [second, second_took] = timed([&] { return store.put("k", bytes_of("w")); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("not asking again yet"), std::string::npos) << second.error().message();
  // Half the time-out separates an immediate refusal from a second full wait.
  EXPECT_LT(second_took, timeout / 2);

  keyring_->resume();
  // Outlasts the 700 ms back-off set by endpoint(). The value read next is "v" and not "w", so the
  // put refused during the back-off never reached the keyring.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(text_of(store.get("k")), "v");
}

TEST_F(SecretServiceStoreTest, RestartedServiceIsFollowedWithoutAFailedCall) {
  // One store object is used across the restart, so it has to notice the new daemon and open a new
  // session itself. The first read afterwards must already succeed.
  SecretServiceStore store(endpoint());
  ASSERT_TRUE(store.put("k", bytes_of("before restart")));
  start_keyring(kPassword);  // the old transfer session is gone with the old daemon
  EXPECT_EQ(text_of(store.get("k")), "before restart");
  ASSERT_TRUE(store.put("k", bytes_of("after restart")));
  EXPECT_EQ(text_of(store.get("k")), "after restart");
}

// The store runs its calls on private contexts: it works while another thread runs the global default
// main loop (the GTK thread), from inside a callback of that loop, and from many threads at once.
TEST_F(SecretServiceStoreTest, CallsNeverDependOnTheDefaultMainContext) {
  SecretServiceStore store(endpoint());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Runs the global default context, as a null context was given to the loop. The wait below is
  // needed because a quit sent before the loop runs would be lost, and the join at the end would
  // then hang.
  std::thread gui([loop] { g_main_loop_run(loop); });
  while (!g_main_loop_is_running(loop)) std::this_thread::sleep_for(1ms);

  // Lives on this test's stack and is used by the loop thread. The test waits for the result
  // before it returns, or ends the process, so the callback never sees a dead object.
  struct FromLoop {
    SecretServiceStore* store;
    std::promise<std::string> result;
  } from_loop{&store, {}};
  auto from_loop_result = from_loop.result.get_future();
  // The callback runs on the loop thread while that loop is busy dispatching it. A store that
  // needed the default context to deliver its reply would wait here for itself. G_SOURCE_REMOVE
  // makes it run once, since setting the promise a second time would throw.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<FromLoop*>(data);
        const bool put = static_cast<bool>(f->store->put("from_loop", bytes_of("loop value")));
        f->result.set_value(put ? text_of(f->store->get("from_loop")) : "put failed");
        return G_SOURCE_REMOVE;
      },
      &from_loop);

  std::vector<std::future<bool>> workers;
  for (int t = 0; t < 4; ++t) {
    // Each worker has its own key, so a value other than the one it just wrote means that calls
    // from different threads were mixed up.
    workers.push_back(std::async(std::launch::async, [&store, t] {
      const std::string key = "worker" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string value = key + "-" + std::to_string(i);
        if (!store.put(key, bytes_of(value)) || text_of(store.get(key)) != value) return false;
      }
      return static_cast<bool>(store.remove(key));
    }));
  }

  // One deadline is shared by all the waits, so the whole test gets 30 s and not 30 s for each
  // future. After the first miss the remaining waits are skipped.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool finished = from_loop_result.wait_until(deadline) == std::future_status::ready;
  for (auto& w : workers) finished = finished && w.wait_until(deadline) == std::future_status::ready;
  if (!finished) {
    ADD_FAILURE() << "secret-service calls did not finish: deadlock";
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  EXPECT_EQ(from_loop_result.get(), "loop value");
  for (auto& w : workers) EXPECT_TRUE(w.get());
  // Quit only after every call is done, and release the loop only after the join, because its
  // thread uses it until then.
  g_main_loop_quit(loop);
  gui.join();
  g_main_loop_unref(loop);
}

TEST_F(SecretServiceStoreTest, ProbeTellsOwnedActivatableAndAbsent) {
  // The same endpoint is pointed at one bus after another, so the bus is the only thing that
  // differs between the probes.
  SecretServiceEndpoint e = endpoint(2s);
  auto owned = probe_secret_service(e);
  EXPECT_EQ(owned.presence, SecretServicePresence::present);
  EXPECT_TRUE(owned.has_owner);

  testing::TempDir other;
  std::filesystem::create_directories(other.path() / "a");
  std::filesystem::create_directories(other.path() / "b");
  {
    // No daemon runs on this bus, but the bus is able to start one on request. That counts as
    // present even though the name has no owner yet.
    PrivateSessionBus standard(other.path() / "a");
    e.bus_address = standard.address();
    auto activatable = probe_secret_service(e);
    EXPECT_EQ(activatable.presence, SecretServicePresence::present);
    EXPECT_FALSE(activatable.has_owner);
    EXPECT_TRUE(activatable.activatable);
  }
  {
    PrivateSessionBus bare(other.path() / "b", PrivateSessionBus::Activation::none);
    e.bus_address = bare.address();
    auto absent = probe_secret_service(e);
    EXPECT_EQ(absent.presence, SecretServicePresence::absent);
    EXPECT_EQ(absent.detail, "nobody owns org.freedesktop.secrets and the bus cannot start it");
  }
  // A bus that cannot be reached counts as absent, just like a reachable bus without the service.
  e.bus_address = "unix:path=" + (other.path() / "no-such-socket").string();
  EXPECT_EQ(probe_secret_service(e).presence, SecretServicePresence::absent);
}

TEST_F(SecretServiceStoreTest, ServiceThatCannotStartCountsAsPresentAndFails) {
  testing::TempDir other;
  const auto services = other.path() / "services";
  // The bus can activate the name according to this file, but /bin/false exits at once without
  // claiming it. The probe therefore sees a startable service, and the failure appears only when a
  // call needs it.
  testing::write_file(services / "org.freedesktop.secrets.service",
                      "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n");
  PrivateSessionBus bus(other.path(), PrivateSessionBus::Activation::none, services);
  SecretServiceEndpoint e = endpoint(3s);
  e.bus_address = bus.address();
  EXPECT_EQ(probe_secret_service(e).presence, SecretServicePresence::present);

  auto backend = make_secret_backend(e);
  // The durable layer is kept although it cannot work. Falling back to the kernel alone would turn
  // the failures below into silent, short-lived successes.
  EXPECT_TRUE(backend->has_durable_layer());
  auto [got, took] = timed([&] { return backend->get("absent_from_kernel"); });
  EXPECT_EQ(text_of(got), "error:backend");
  if (!got) {
    // Only the beginning is compared, because the reason that follows comes from the bus.
    EXPECT_TRUE(got.error().message().starts_with("secret backend unavailable: Secret Service: cannot open a session: "));
  }
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(backend->put("k", bytes_of("v")));
  // Read straight from the kernel store: the durable layer is written first, so its failure must
  // leave no kernel copy behind.
  EXPECT_EQ(text_of(KeychainStore(cleanup_.service()).get("k")), "absent");
}

// A service that answers with prompts (as KeePassXC can for every write) gets its prompts dismissed and
// the write refused at once: nothing ever waits for a dialog.
TEST(SecretServicePromptTest, PromptsAreDismissedAndTheWriteRefused) {
  testing::TempDir dir;
  // Without activation the bus cannot start a real keyring, so the fake is the one to own the
  // name.
  PrivateSessionBus bus(dir.path(), PrivateSessionBus::Activation::none);
  testing::BackgroundProgram fake({(testing::standin_dir() / "fake_secret_service").string()},
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(testing::wait_for_secret_service(bus.address(), 20s));

  SecretServiceEndpoint e;
  e.service = "com.quorva.desktop.test.prompt";
  e.bus_address = bus.address();
  SecretServiceStore store(e);
  auto [put, put_took] = timed([&] { return store.put("k", bytes_of("v")); });
  ASSERT_FALSE(put);
  // The message names the D-Bus method that was answered with a prompt, CreateItem for a put and
  // Delete for a remove.
  EXPECT_EQ(put.error().message(), "secret backend unavailable: Secret Service: CreateItem: the service asked for a prompt");
  EXPECT_LT(put_took, 2s);
  // Removing a key that has no item succeeds without a delete, so this key has to be one the fake
  // reports an item for.
  auto [removed, remove_took] = timed([&] { return store.remove("present"); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "secret backend unavailable: Secret Service: Delete: the service asked for a prompt");
  EXPECT_LT(remove_took, 2s);

  RawCalls calls(bus.address());
  const auto received = calls.list();
  // One dismissal for each of the two refused writes, and no request to show a prompt.
  EXPECT_EQ(std::count(received.begin(), received.end(), "Dismiss"), 2);
  EXPECT_EQ(std::count(received.begin(), received.end(), "Prompt"), 0);
}

TEST_F(SecretServiceStoreTest, BackendChoosesItsLayersOnceAndSaysWhich) {
  std::vector<log::Record> events;
  std::mutex mutex;
  // The hook captures locals by reference, so it must be cleared before they go out of scope. The
  // lock covers records logged from other threads, and other targets are filtered out to keep the
  // count below exact.
  log::set_capture_hook([&](const log::Record& r) {
    std::lock_guard lock(mutex);
    if (r.target == "quorva_desktop_lib::storage::layered_store") events.push_back(r);
  });
  auto layered = make_secret_backend(endpoint());
  SecretServiceEndpoint no_bus = endpoint();
  no_bus.bus_address = "unix:path=" + (dir_.path() / "no-such-socket").string();
  auto kernel_only = make_secret_backend(no_bus);
  // Cleared before the events are read, which is why the checks below take no lock.
  log::set_capture_hook(nullptr);

  EXPECT_TRUE(layered->has_durable_layer());
  EXPECT_FALSE(kernel_only->has_durable_layer());
  // The layered backend logs one record, and the kernel-only one logs its warning and then its
  // layers. This is an ASSERT because the lines below index into the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, log::Level::info);
  EXPECT_EQ(events[0].message, "secret store layers active");
  EXPECT_EQ(events[0].fields.at(0), (std::pair<std::string, std::string>("layers", "kernel keyring, Secret Service")));
  EXPECT_EQ(events[1].level, log::Level::warn);
  EXPECT_EQ(events[1].message,
            "no Secret Service on the session bus; secrets are kept in the kernel key store only and pairings "
            "will not survive a reboot");
  EXPECT_EQ(events[2].fields.at(0), (std::pair<std::string, std::string>("layers", "kernel keyring")));
}

// The layered rules over the real kernel key store and the real Secret Service.
TEST_F(SecretServiceStoreTest, LayeredStoreOverRealLayers) {
  // The backend and the two single-layer stores share one service name, so each layer can be
  // inspected or changed behind the backend's back.
  auto backend = make_secret_backend(endpoint());
  KeychainStore kernel(cleanup_.service());
  SecretServiceStore durable(endpoint());
  ASSERT_TRUE(backend->put("k", bytes_of("value")));
  EXPECT_EQ(text_of(kernel.get("k")), "value");
  EXPECT_EQ(text_of(durable.get("k")), "value");

  // Reboot: the kernel forgets, the Secret Service does not; the read repopulates the kernel.
  testing::invalidate_keys_with_prefix(kernel.description(""));
  EXPECT_EQ(text_of(kernel.get("k")), "absent");
  EXPECT_EQ(text_of(backend->get("k")), "value");
  EXPECT_EQ(text_of(kernel.get("k")), "value");

  // A value only the kernel holds (written before the service existed) is copied up.
  ASSERT_TRUE(kernel.put("early", bytes_of("kernel only")));
  EXPECT_EQ(text_of(backend->get("early")), "kernel only");
  EXPECT_EQ(text_of(durable.get("early")), "kernel only");

  // Locked: kernel hits still read, a key the kernel lacks is an error, writes fail and change nothing.
  RawKeyring(bus_->address()).lock_default();
  // Drops the kernel copy of "early" but keeps "k", so the locked keyring is tested with one key
  // the kernel can answer and one it cannot.
  testing::invalidate_keys_with_prefix(kernel.description("early"));
  EXPECT_EQ(text_of(backend->get("k")), "value");
  EXPECT_EQ(text_of(backend->get("early")), "error:backend");
  EXPECT_FALSE(backend->put("k", bytes_of("changed")));
  EXPECT_FALSE(backend->remove("k"));
  // The refused put and remove reached neither layer's copy of "k" in the kernel, because the
  // durable layer goes first in both.
  EXPECT_EQ(text_of(kernel.get("k")), "value");
  // The failed read put nothing back into the kernel.
  EXPECT_EQ(text_of(kernel.get("early")), "absent");
}

}  // namespace
}  // namespace quorva::storage
