/*
 * Checks how a page's request to open an address or show a file is vetted and then passed to the
 * desktop. Most tests put a recording launcher behind the opener functions or the router, so they
 * see both the answer and whether anything reached the launcher. The last test uses the real GIO
 * launcher against a file manager served from a thread of its own on a private session bus. That
 * thread and the test share the recorded calls under a mutex, and the bus address must be in the
 * environment before the launcher is made.
 */
#include "shell/plugins/opener.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

#include "runtime/io_runtime.hpp"
#include "shell/plugins/router.hpp"
#include "support/recording_shell_control.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace quorva::shell::plugins::opener {
namespace {

using namespace std::chrono_literals;

// Notes each request before returning the preset result, so a call made to fail is recorded too.
// The mutex is there because the routing test may have it called from the runtime's thread.
class RecordingLauncher final : public Launcher {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    std::lock_guard lock(mutex);
    opened.push_back(uri);
    return result;
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    revealed.push_back(path);
    return result;
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  // Default-constructed, this holds success; a test assigns an unexpected value to play a desktop
  // that fails.
  std::expected<void, std::string> result;
};

TEST(OpenUrl, OnlyWebMailAndTelephoneAddressesOpen) {
  const char* allowed[] = {
      "https://civitai.com/models/1",      "http://localhost:5173/",  "HTTPS://Example.com/a?b=c#d",
      "mailto:support@quorva.app",         "tel:+15551234567",        "Http://example.com",
      "https://example.com/%20space",
  };
  for (const char* url : allowed) {
    RecordingLauncher launcher;
    ASSERT_TRUE(open_url(launcher, url)) << url;
    // Handed on exactly as given, as one argument.
    EXPECT_EQ(launcher.opened, std::vector<std::string>{url});
  }

  // The prefix alone is 20 bytes, so the address ends up 20 bytes over kMaxUrlBytes. The table
  // below only views this string, which must therefore outlive it unchanged.
  std::string too_long = "https://example.com/";
  too_long.append(kMaxUrlBytes, 'a');
  // A readable scheme off the list gives scheme_not_allowed, and the whole scheme counts, so
  // https-evil does not pass as https. Text with no valid scheme, a web address without // and a
  // host, or one with a space or control character gives malformed_url.
  struct Case {
    std::string_view url;
    OpenerError::Kind kind;
  } refused[] = {
      {"file:///etc/passwd", OpenerError::Kind::scheme_not_allowed},
      {"FILE:///home/user/.ssh/id_rsa", OpenerError::Kind::scheme_not_allowed},
      {"javascript:alert(1)", OpenerError::Kind::scheme_not_allowed},
      {"data:text/html,<b>x</b>", OpenerError::Kind::scheme_not_allowed},
      {"ftp://example.com/", OpenerError::Kind::scheme_not_allowed},
      {"smb://server/share", OpenerError::Kind::scheme_not_allowed},
      {"ghelp:gnome-terminal", OpenerError::Kind::scheme_not_allowed},
      {"https-evil://x", OpenerError::Kind::scheme_not_allowed},
      {"example.com", OpenerError::Kind::malformed_url},
      {"/usr/bin/xterm", OpenerError::Kind::malformed_url},
      {"", OpenerError::Kind::malformed_url},
      {"https:", OpenerError::Kind::malformed_url},
      {"https://", OpenerError::Kind::malformed_url},
      {"http:example.com", OpenerError::Kind::malformed_url},
      {"https://example.com/a b", OpenerError::Kind::malformed_url},
      {"https://example.com/\n", OpenerError::Kind::malformed_url},
      {"https://example.com/\x7f", OpenerError::Kind::malformed_url},
      {"1https://example.com", OpenerError::Kind::malformed_url},
      {too_long, OpenerError::Kind::malformed_url},
  };
  for (const auto& c : refused) {
    RecordingLauncher launcher;
    auto r = open_url(launcher, c.url);
    // Stops here on success, because error() may be read only when the result holds an error.
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url;
    EXPECT_TRUE(launcher.opened.empty()) << c.url;
  }
}

TEST(RevealItemInDir, OnlyAnExistingAbsolutePath) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "model.gguf", "x");
  RecordingLauncher launcher;
  EXPECT_EQ(reveal_item_in_dir(launcher, "model.gguf").error().kind, OpenerError::Kind::not_absolute);
  EXPECT_EQ(reveal_item_in_dir(launcher, dir.path() / "missing").error().kind, OpenerError::Kind::not_found);
  EXPECT_TRUE(launcher.revealed.empty());
  ASSERT_TRUE(reveal_item_in_dir(launcher, dir.path() / "model.gguf"));
  EXPECT_EQ(launcher.revealed.front(), dir.path() / "model.gguf");

  // From here the launcher itself fails. The path is a directory this time and passes the same
  // checks, and the launcher's reason ends up after the fixed wording.
  launcher.result = std::unexpected(std::string("no file manager"));
  auto failed = reveal_item_in_dir(launcher, dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the desktop could not open it: no file manager");
}

TEST(OpenerRouting, PageCallsReachTheLauncherOffTheMainThread) {
  runtime::IoRuntime runtime(1);
  auto launcher = std::make_shared<RecordingLauncher>();
  // The launcher is shared, so the test can still read its record after the router has used it.
  PluginRouter router(runtime, PluginServices{nullptr, launcher, nullptr, {}});
  testing::PendingPluginCall ok("plugin:opener|open_url", R"({"url":"https://quorva.app/help"})");
  testing::PendingPluginCall refused("plugin:opener|open_url", R"({"url":"file:///etc/shadow"})");
  testing::PendingPluginCall no_url("plugin:opener|open_url", R"({"path":"/x"})");
  testing::PendingPluginCall not_granted("plugin:opener|open_path", R"({"path":"/bin/sh"})");
  for (auto* c : {&ok, &refused, &no_url, &not_granted})
    EXPECT_EQ(router.dispatch(c->call), PluginRouter::Route::answered);
  // The answered route only means that the router has taken charge of the call; the answer itself
  // may come later from the runtime, hence the generous wait.
  ASSERT_TRUE(ok.answered_within(10s));
  EXPECT_EQ(ok.answer.get().json, "null");
  ASSERT_TRUE(refused.answered_within(10s));
  EXPECT_EQ(refused.answer.get().json, R"("only https, http, mailto and tel addresses can be opened")");
  ASSERT_TRUE(no_url.answered_within(10s));
  EXPECT_EQ(no_url.answer.get().json, R"("command plugin:opener|open_url missing required key url")");
  // Refused by the ACL before any opener work, so no time is allowed for it.
  ASSERT_TRUE(not_granted.answered_within(0ms));
  EXPECT_EQ(not_granted.answer.get().json, R"("Command plugin:opener|open_path not allowed by ACL")");
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"https://quorva.app/help"});
}

// A private session bus with a file manager that records what it was asked to show.
class FakeFileManager {
 public:
  // The bus says its address once it listens: its socket file appears a moment before it does, and a
  // connection in that moment is refused.
  explicit FakeFileManager(const std::filesystem::path& dir) : bus_(dir), address_(bus_.address()) {
    // The thread holds this local promise by reference, so the constructor must wait for the value
    // before returning. serve() sets it once on either path; a path that left it unset would block
    // here.
    std::promise<bool> owned;
    thread_ = std::thread([this, &owned] { serve(owned); });
    ready_ = owned.get_future().get();
  }
  ~FakeFileManager() {
    if (GMainLoop* loop = loop_.load(); loop != nullptr) {
      // The quit is queued on the serving thread's context instead of being called from here. A
      // quit that came before g_main_loop_run would be lost, and the join below would then never
      // end.
      g_main_context_invoke(context_, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop);
    }
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::vector<std::vector<std::string>> calls() {
    // Returns a copy made under the lock, as the serving thread may still be adding calls.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // GDBus checks incoming arguments against this description, so the handler can rely on the first
  // one being an array of strings.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startup_id' direction='in'/></method>"
      "</interface></node>";

  void serve(std::promise<bool>& owned) {
    context_ = g_main_context_new();
    // Objects registered on a connection get their calls in the thread-default context of the
    // registering thread, so this push has to come before the registration.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      owned.set_value(false);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          GVariant* uris = g_variant_get_child_value(params, 0);
          std::vector<std::string> list;
          gsize n = 0;
          // Only the array is newly allocated; the strings still belong to uris. They are copied
          // into list first, then the array is freed and the variant released.
          const gchar** items = g_variant_get_strv(uris, &n);
          for (gsize i = 0; i < n; ++i) list.emplace_back(items[i]);
          g_free(items);
          g_variant_unref(uris);
          {
            auto* fm = static_cast<FakeFileManager*>(self);
            // The call is recorded before the reply goes out, so a caller that waits for the reply
            // will find it in calls().
            std::lock_guard lock(fm->mutex_);
            fm->calls_.push_back(std::move(list));
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // Registered before the name is requested, so nobody can find the name on the bus while the
    // object is still absent.
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    loop_ = loop;
    // The 5000 is a timeout in milliseconds: if the bus stays silent, the constructor gets false
    // instead of waiting on.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    const bool named = reply != nullptr;
    if (named) g_variant_unref(reply);
    // Must come before the loop runs, because g_main_loop_run blocks until the destructor's quit
    // while the constructor is waiting for this value.
    owned.set_value(named);
    if (named) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Declared first because address_ is initialised from it; it is also destroyed last, after the
  // destructor has joined the thread.
  testing::PrivateSessionBus bus_;
  std::string address_;
  std::thread thread_;
  bool ready_ = false;
  GMainContext* context_ = nullptr;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

TEST(GioLauncher, RevealAsksTheFileManagerOverTheSessionBusWithOneEscapedUri) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  testing::TempDir dir;
  FakeFileManager fm(dir.path());
  ASSERT_TRUE(fm.ready());
  // GIO finds the session bus through this variable, so it is set before the launcher exists.
  // Being declared after fm, it is restored before that bus goes away.
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", fm.address());
  // The space and the # are deliberate: in a URI they must become %20 and %23, and a bare # would
  // begin a fragment and cut the name short.
  const auto file = dir.path() / "my model #1.gguf";
  testing::write_file(file, "x");

  auto launcher = make_gio_launcher();
  ASSERT_TRUE(reveal_item_in_dir(*launcher, file));
  const auto calls = fm.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  gchar* expected = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(calls[0][0], expected);
  // Spells out the escaped name literally, so the check does not rest on g_filename_to_uri alone.
  EXPECT_TRUE(calls[0][0].find("my%20model%20%231.gguf") != std::string::npos) << calls[0][0];
  g_free(expected);
}

}  // namespace
}  // namespace quorva::shell::plugins::opener
