// The window "main" in this process, on the fixture front end: the page bridge through a real web view,
// events into the page, the content-security policy and the navigation policy. Runs under Xvfb and its own
// session bus (tests/support/gui_session.sh).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/app_handle.hpp"
#include "shell/gtk/application.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/window_plugin.hpp"
#include "shell/page_bridge.hpp"
#include "support/fixture_assets.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace quorva::shell::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;

// gtest runs this once before the first test. gtk_init_check reports a display that cannot be
// opened instead of ending the process, and a fatal failure here keeps gtest from running the
// tests.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
// Registered during static initialisation, before the tests are run; the constant exists only to
// make that call happen. gtest owns the object and deletes it.
const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// The test thread is also the GTK main thread, so page loads, bridge answers and script results
// advance only while the default context is iterated. The condition is tested before the deadline,
// so one that already holds returns true without an iteration.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = testing::deadline_in(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs the loop for a fixed time, for example so that something unwanted has the chance to happen
// before a test checks that it did not. The condition is the clock itself; the extra second keeps
// the timeout behind it, so 200ms ends by the condition and not by the 1200ms limit.
void spin_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  spin_until([&] { return std::chrono::steady_clock::now() > until; }, time + 1s);
}

// The test's command table: records every name it is offered.
class RecordingCommands final : public CommandDispatcher {
 public:
  struct Call {
    std::string name;
    json args;
  };
  std::vector<Call> calls;

  // The call is recorded before its name is looked at, so a name that gets false, such as
  // get_locale, can still be found in calls. After false the page is told "Command get_locale not
  // found".
  bool dispatch(PageCall& call) override {
    calls.push_back({call.name, json(call.args)});
    if (call.name == "app_version") {
      // The second field is JSON text, so a string answer carries its own quotes.
      call.respond(CallAnswer{true, "\"0.1.0-alpha.1\""});
    } else if (call.name == "echo") {
      call.respond(CallAnswer{true, call.args.dump()});
    } else if (call.name == "fail") {
      call.respond(CallAnswer{false, R"({"kind":"not_found"})"});
    } else if (call.name == "report" || call.name == "counted" || call.name == "fixture_echo") {
      call.respond(CallAnswer{true, "null"});
    } else {
      return false;
    }
    return true;
  }

  // Returns the first call with this name, or null. The pointer goes into the vector, so a later
  // dispatch may invalidate it; use or copy the call before the loop runs again.
  const Call* find(std::string_view name) const {
    for (const auto& c : calls)
      if (c.name == name) return &c;
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
};

// Builds a window around the recording command table but loads no page, so a test chooses when to
// call show_and_load. Results are watched from three sides: commands_ for calls that arrived,
// logs_ for what the shell reported, and evaluate for the state inside the page.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("debug");
    config_ = app_config::make(testing::fixture_assets());
    commands_ = std::make_shared<RecordingCommands>();
    main_window::Options options;
    // The options hold a plain pointer, so config_ must outlive the window; it is declared before
    // window_ for that.
    options.config = &config_;
    // The window is built with the bridge, and the bridge needs the window for plugin calls. The
    // lambda breaks the circle by reading window_ only when a call comes in, after the assignment
    // below.
    options.bridge = std::make_shared<page_bridge::PageBridge>(
        commands_, [this](page_bridge::PluginCall& call) { return window_plugin::handle(*window_, call); }, false);
    window_ = std::make_shared<main_window::MainWindow>(nullptr, std::move(options));
    handle_ = std::make_shared<app_handle::ShellAppHandle>(window_);
  }
  // The loop time after the resets lets work still queued on the main context run here and not
  // inside the next test.
  void TearDown() override {
    handle_.reset();
    window_.reset();
    spin_for(50ms);
    log::set_filter("info");
  }

  bool loaded(std::string_view uri_prefix) {
    for (const auto& r : logs_.with_message("page loaded"))
      if (LogCapture::field(r, "uri").starts_with(uri_prefix)) return true;
    return false;
  }

  // Runs a script in the page (as the test, not as the page) and returns its value as JSON text.
  std::string evaluate(const std::string& script) {
    struct Result {
      bool done = false;
      std::string json;
    } result;
    webkit_web_view_evaluate_javascript(
        window_->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
          if (value) {
            // The result is JSON text, so a page string comes back inside quotes, and expected
            // values must have them too. A null text becomes the word undefined.
            char* text = jsc_value_to_json(value, 0);
            r->json = text ? text : "undefined";
            g_free(text);
            g_object_unref(value);
          } else {
            r->json = std::string("error: ") + (error ? error->message : "?");
          }
          if (error) g_error_free(error);
          r->done = true;
        },
        &result);
    // ASSERT cannot be used in a function that returns a value, so a timeout is recorded as a
    // failure and the caller gets the empty text.
    EXPECT_TRUE(spin_until([&] { return result.done; }));
    return result.json;
  }

  std::vector<std::pair<std::string, std::string>> outcomes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : logs_.with_message("page call"))
      out.emplace_back(LogCapture::field(r, "name"), LogCapture::field(r, "outcome"));
    return out;
  }

  // Declared first, so it is built before SetUp makes the window and destroyed after the other
  // members; it sees the log of the window's whole life.
  LogCapture logs_;
  app_config::AppConfig config_;
  std::shared_ptr<RecordingCommands> commands_;
  std::shared_ptr<main_window::MainWindow> window_;
  std::shared_ptr<app_handle::ShellAppHandle> handle_;
};

TEST_F(WindowTest, OpensAsConfiguredAndTheEntryPageMakesItsTwoCallsInOrder) {
  window_->show_and_load();
  ASSERT_TRUE(spin_until([&] { return commands_->find("get_locale") != nullptr; })) << "the page never called";
  ASSERT_TRUE(spin_until([&] { return outcomes().size() >= 2; }));

  EXPECT_EQ(commands_->names(), (std::vector<std::string>{"app_version", "get_locale"}));
  const std::vector<std::pair<std::string, std::string>> expected = {{"app_version", "ok"},
                                                                      {"get_locale", "not_found"}};
  EXPECT_EQ(outcomes(), expected);
  // The page replaces "…" once it has handled the refusal, which can be later than the logged
  // outcome, so this needs a wait of its own. evaluate spins the loop again inside the condition.
  ASSERT_TRUE(spin_until([&] { return evaluate("document.getElementById('locale').textContent") != "\"…\""; }));
  EXPECT_EQ(evaluate("document.getElementById('version').textContent"), "\"0.1.0-alpha.1\"");
  EXPECT_EQ(evaluate("document.getElementById('locale').textContent"), "\"error: Command get_locale not found\"");
  EXPECT_EQ(evaluate("location.href"), "\"quorva://localhost/\"");
  EXPECT_EQ(evaluate("window.isSecureContext"), "true");
  // The style sheet from the table applies (#101418 in app.css).
  EXPECT_EQ(evaluate("getComputedStyle(document.body).backgroundColor"), "\"rgb(16, 20, 24)\"");
  EXPECT_TRUE(loaded("quorva://localhost/"));

  GtkWindow* w = window_->window();
  EXPECT_STREQ(gtk_window_get_title(w), "Quorva Desktop");
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_TRUE(gtk_window_get_resizable(w));
  EXPECT_NE(gtk_window_get_icon(w), nullptr);  // from the embedded brand icon
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);

  // The minimum size holds against a smaller request.
  gtk_window_resize(w, 600, 400);
  spin_for(300ms);
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 1024);
  EXPECT_GE(height, 720);

  WebKitSettings* settings = webkit_web_view_get_settings(window_->view());
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  EXPECT_TRUE(webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(window_->view())));
}

TEST_F(WindowTest, EventsReachListenersAsArgumentsNotAsScriptText) {
  window_->show_and_load();
  ASSERT_TRUE(spin_until([&] { return commands_->find("get_locale") != nullptr; }));

  // Pasted into script source, this text would close a string literal and a script element and
  // then set __pwned. It has to arrive as plain data, along with a fraction, a null and non-ASCII
  // text.
  const json payload = {{"text", "quote \" backslash \\ </script> '); window.__pwned = 1; //"},
                        {"numbers", {1, 2.5, nullptr}},
                        {"unicode", "é✓"}};
  // emit is called off the GTK thread, and join blocks the GTK thread until the worker ends, so
  // the loop cannot turn meanwhile. emit must therefore return without waiting for the main loop,
  // or the test would hang here.
  std::thread worker([&] {
    EXPECT_TRUE(handle_->emit("fixture:echo", payload.dump()));
    EXPECT_TRUE(handle_->emit("nobody:listens", "null"));
    // The result says whether the event was accepted, not whether someone heard it: a name without
    // listeners gives true, while broken JSON, an empty name and the byte FF, which never occurs
    // in UTF-8, give false.
    EXPECT_FALSE(handle_->emit("fixture:echo", "{not json"));
    EXPECT_FALSE(handle_->emit("", "null"));
    EXPECT_FALSE(handle_->emit("bad\xFF", "null"));
  });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return commands_->find("fixture_echo") != nullptr; }));
  EXPECT_EQ(commands_->find("fixture_echo")->args, (json{{"payload", payload}}));
  EXPECT_EQ(evaluate("window.__pwned === undefined"), "true");
  // Time for a wrong second delivery to show up. Of the two fixture:echo events sent so far, only
  // the one with valid JSON may reach the page, hence the count of 1.
  spin_for(200ms);
  const auto names = commands_->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string("fixture_echo")), 1);

  // A window that is gone takes events without failing.
  window_.reset();
  EXPECT_TRUE(handle_->emit("fixture:echo", "1"));
  spin_for(50ms);
}

TEST_F(WindowTest, ProbePageSeesEveryKindOfAnswerAndThePolicyHolds) {
  window_->show_and_load();
  ASSERT_TRUE(spin_until([&] { return loaded("quorva://localhost/"); }));
  window_->load_uri("quorva://localhost/page");
  ASSERT_TRUE(spin_until([&] { return commands_->find("report") != nullptr; })) << "no report from the probe";
  const json report = commands_->find("report")->args;
  SCOPED_TRACE(report.dump(2));
  const json& a = report["answers"];

  // 12345678901234 is above the 32-bit range and below 2^53, so a JavaScript number holds it
  // exactly; the round trip must neither cut nor round it.
  EXPECT_EQ(a["echo"], (json{{"ok", true}, {"value", {{"text", "ä \"quoted\" </script>"}, {"n", 12345678901234}}}}));
  EXPECT_EQ(a["fail"], (json{{"ok", false}, {"value", {{"kind", "not_found"}}}}));
  EXPECT_EQ(a["missing"], (json{{"ok", false}, {"value", "Command no_such_command not found"}}));
  // These names with a plugin prefix are refused by the access list, for the window plugin as well
  // as for an unknown one. The "not found" text belongs to plain names that dispatch answers with
  // false.
  EXPECT_EQ(a["not_allowed"], (json{{"ok", false}, {"value", "Command plugin:window|set_size not allowed by ACL"}}));
  EXPECT_EQ(a["unknown_plugin"], (json{{"ok", false}, {"value", "Command plugin:shell|execute not allowed by ACL"}}));
  EXPECT_EQ(a["decorated"], (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(a["maximized"], (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(a["other_window"], (json{{"ok", false}, {"value", "window not found"}}));
  EXPECT_EQ(a["bad_args"], (json{{"ok", false}, {"value", "invalid args for command echo: expected an object"}}));
  EXPECT_EQ(a["cyclic"]["ok"], false);
  EXPECT_TRUE(a["cyclic"]["value"].get<std::string>().starts_with("invalid args for command echo: "));

  EXPECT_EQ(report["frozen"], true);
  EXPECT_EQ(report["replaced"], true);

  // The inline script ran because its hash is in the served policy; an inline handler attribute did not,
  // and the foreign image was blocked by img-src.
  const json& probe = report["probe"];
  EXPECT_EQ(probe["inline"], true);
  EXPECT_FALSE(probe.contains("attribute_handler_ran"));
  bool image_blocked = false;
  bool handler_blocked = false;
  for (const auto& v : probe["violations"]) {
    const std::string text = v.get<std::string>();
    if (text.starts_with("img-src https://example.com/pixel.png")) image_blocked = true;
    if (text.starts_with("script-src")) handler_blocked = true;
  }
  EXPECT_TRUE(image_blocked);
  EXPECT_TRUE(handler_blocked);
  // The foreign frame never loaded.
  EXPECT_EQ(evaluate("(() => { try { return document.getElementById('frame').contentWindow.location.href; } "
                     "catch (e) { return 'blocked'; } })()"),
            "\"about:blank\"");

  // Unlisten works, and the remaining listener gets the payload.
  ASSERT_TRUE(handle_->emit("probe:count", "7"));
  ASSERT_TRUE(spin_until([&] { return commands_->find("counted") != nullptr; }));
  EXPECT_EQ(commands_->find("counted")->args, (json{{"payload", 7}, {"unlistened", 0}}));
}

TEST_F(WindowTest, NavigationOffTheApplicationSchemeIsRefused) {
  window_->show_and_load();
  ASSERT_TRUE(spin_until([&] { return commands_->find("get_locale") != nullptr; }));
  const auto stays_home = [&] {
    spin_for(200ms);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(window_->view())), "quorva://localhost/");
    EXPECT_EQ(evaluate("location.href"), "\"quorva://localhost/\"");
  };

  window_->load_uri("https://example.com/");
  ASSERT_TRUE(spin_until([&] { return logs_.count("navigation refused") == 1; }));
  EXPECT_EQ(LogCapture::field(logs_.with_message("navigation refused")[0], "uri"), "https://example.com/");
  stays_home();

  evaluate("location.href = 'data:text/html,<p>x</p>'; 1");
  ASSERT_TRUE(spin_until([&] { return logs_.count("navigation refused") == 2; }));
  stays_home();
  // WebKit itself keeps a page off file: addresses and blocks pop-ups opened without a user gesture.
  evaluate("location.href = 'file:///etc/passwd'; window.open('https://example.com/popup'); 1");
  stays_home();

  // The page's calls keep working while a refused load was pending.
  window_->load_uri("https://example.com/again");
  evaluate("window.__QUORVA_IPC__.invoke('app_version', {}); 1");
  // Two calls from the entry page plus this one make 3; a reload of the entry page would push the
  // count past that.
  ASSERT_TRUE(spin_until([&] { return commands_->calls.size() == 3; }));
  EXPECT_FALSE(logs_.has("page call refused: the page is not an application page"));

  // Navigation within the scheme goes ahead.
  evaluate("location.href = 'quorva://localhost/dir/'; 1");
  ASSERT_TRUE(spin_until([&] { return loaded("quorva://localhost/dir/"); }));
}

TEST_F(WindowTest, APageOffTheSchemeCannotCall) {
  window_->show_and_load();
  ASSERT_TRUE(spin_until([&] { return commands_->find("get_locale") != nullptr; }));
  const auto before = commands_->calls.size();
  // HTML loaded under a foreign base address: either the policy refuses it, or its call is refused.
  webkit_web_view_load_html(window_->view(),
                            "<script>window.__QUORVA_IPC__.invoke('app_version', {}).then("
                            "v => document.title = 'answered', e => document.title = 'refused:' + e);</script>",
                            "https://evil.example/");
  // Either log line ends the wait early. The result of the wait is not checked: the unchanged
  // number of calls decides the test, whichever way the page was stopped.
  spin_until([&] {
    return logs_.has("page call refused: the page is not an application page") ||
           logs_.count("navigation refused") > 0;
  });
  spin_for(300ms);
  EXPECT_EQ(commands_->calls.size(), before);
}

TEST_F(WindowTest, CloseFromThePageDestroysTheWindow) {
  window_->show_and_load();
  ASSERT_TRUE(spin_until([&] { return commands_->find("get_locale") != nullptr; }));
  evaluate("window.__QUORVA_IPC__.invoke('plugin:window|close', {label: 'main'}); 1");
  // The call travels from the page through the bridge to window_plugin::handle. The MainWindow
  // object stays alive through the test's own pointer; only its GTK pointers turn null.
  ASSERT_TRUE(spin_until([&] { return window_->window() == nullptr; }));
  EXPECT_EQ(window_->view(), nullptr);
}

// application::run does not return until the window closes, so the closing has to be planned from
// inside, by a timer started in the set-up hook.
TEST(Application, RunsTheWindowUntilItClosesAndSetsUpOnce) {
  testing::TempHome home;
  log::set_filter("debug");
  LogCapture logs;
  auto commands = std::make_shared<RecordingCommands>();
  int setups = 0;
  application::RunOptions options;
  options.config = app_config::make(testing::fixture_assets());
  options.commands = commands;
  options.setup = [&](std::shared_ptr<runtime::AppHandle> handle) {
    ++setups;
    EXPECT_NE(handle, nullptr);
    // Close the window from outside once the page's second call is in (or after a minute).
    static int ticks = 0;
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          const auto* c = static_cast<RecordingCommands*>(data);
          // ticks grows only while get_locale is missing: 3000 ticks of 20ms are about 60 seconds,
          // after which the window is closed anyway, so that run can return and the checks below
          // fail instead of hanging. It is static because a C callback takes a lambda without
          // captures, which cannot reach an ordinary local.
          if (!c->find("get_locale") && ++ticks < 3000) return G_SOURCE_CONTINUE;
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
          g_list_free(windows);
          return G_SOURCE_REMOVE;
        },
        commands.get());
  };
  EXPECT_EQ(application::run(std::move(options)), 0);
  log::set_filter("info");

  EXPECT_EQ(setups, 1);
  EXPECT_EQ(commands->names(), (std::vector<std::string>{"app_version", "get_locale"}));
  EXPECT_TRUE(logs.has("main window shown"));
  // The web view keeps its data (local storage) under the application data directory.
  EXPECT_TRUE(std::filesystem::is_directory(home.app_data() / "webview"));
}

// The rule looks at the folder that holds the program. If its name is exactly bin, the result lies
// in the share folder next to it: /opt/quorva/bin leads to
// /opt/quorva/share/quorva-desktop/resources. Otherwise it is resources beside the program, so
// bin-old does not count as an install.
TEST(Application, ResourceDirectoryIsTheShareFolderOfAnInstallOrBesideTheProgramInABuildTree) {
  const struct {
    const char* program;
    const char* expected;
  } cases[] = {
      {"/usr/bin/quorva-desktop", "/usr/share/quorva-desktop/resources"},
      {"/opt/quorva/bin/quorva-desktop", "/opt/quorva/share/quorva-desktop/resources"},
      {"/work/main/build/src/quorva-desktop", "/work/main/build/src/resources"},
      {"/home/u/bin-old/quorva-desktop", "/home/u/bin-old/resources"},
  };
  for (const auto& c : cases) EXPECT_EQ(application::resource_dir_for(c.program), c.expected) << c.program;
}

}  // namespace
}  // namespace quorva::shell::gtk
