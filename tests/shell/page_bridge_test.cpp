/*
 * Checks how a call from the page is admitted, parsed, routed and answered. The free functions for
 * addresses, messages, plugin names and envelopes are tested directly. The BridgeTest cases then
 * send whole messages through PageBridge::handle, with ScriptedDispatcher or a lambda on the
 * receiving side and Settled collecting what the page would get. Those cases also read the
 * captured log, so the debug filter has to be on before a call is handled. The rule running
 * through them is that a handled call settles the page once, with either a value or an error.
 */
#include "shell/page_bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "shell/version_dispatcher.hpp"
#include "support/log_capture.hpp"

namespace quorva::shell::page_bridge {
namespace {

using testing::LogCapture;

// The page address for calls that must get past the origin check, so those tests see only what
// happens after it.
constexpr std::string_view kApp = "quorva://localhost/";

// What the page's promise was settled with.
struct Settled {
  // Guards the answers because a responder may run on another thread, as the worker does in the
  // late-answer test.
  std::mutex mutex;
  std::vector<CallAnswer> answers;

  // Each responder appends to the same list, so answers stand in order of arrival and a second
  // answer to one call would show up as an extra entry. It captures this, so the Settled object
  // must outlive every responder it hands out.
  Responder responder() {
    return [this](CallAnswer a) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
  // The size check does not stop the test, so an empty list yields a recognisable placeholder
  // instead of calling front() on an empty vector.
  CallAnswer only() {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? CallAnswer{false, "<none>"} : answers.front();
  }
};

// A dispatcher whose behaviour each test sets.
class ScriptedDispatcher final : public CommandDispatcher {
 public:
  // Left empty, the dispatcher claims no command and returns false.
  std::function<bool(PageCall&)> on_dispatch;
  std::vector<PageCall> seen;

  bool dispatch(PageCall& call) override {
    // Recorded before the script runs, since the script may move parts of the call away. The
    // record gets an empty responder: a copy of the real one would stay alive in this list and
    // hide that a command had dropped its answer.
    seen.push_back(PageCall{call.name, call.args, call.window_label, {}});
    return on_dispatch ? on_dispatch(call) : false;
  }
};

// Records the outcome lines the bridge logs at DEBUG.
class BridgeTest : public ::testing::Test {
 protected:
  // Outcome lines are logged at debug level, so the filter is lowered before the test body runs.
  // TearDown sets it to info rather than to whatever it was before.
  void SetUp() override { log::set_filter("debug"); }
  void TearDown() override { log::set_filter("info"); }

  // Gives name and outcome pairs in log order. Only the message "page call" itself counts;
  // refusals and double answers are logged under longer texts and do not appear here.
  std::vector<std::pair<std::string, std::string>> outcomes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : logs_.with_message("page call"))
      out.emplace_back(LogCapture::field(r, "name"), LogCapture::field(r, "outcome"));
    return out;
  }

  LogCapture logs_;
  Settled settled_;
};

TEST(PageOrigin, OnlyTheApplicationSchemeAndHostCount) {
  const std::pair<std::string_view, bool> cases[] = {
      {"quorva://localhost/", true},
      {"quorva://localhost", true},
      {"quorva://localhost/models/x?tab=2#top", true},
      {"quorva://localhost?x=1", true},
      {"quorva://localhost#frag", true},
      {"quorva://localhost.evil.example/", false},
      {"quorva://localhost@evil.example/", false},
      {"quorva://localhost:8080/", false},
      {"quorva://localhostx/", false},
      {"quorva://other/", false},
      {"quorva:localhost/", false},
      {"https://localhost/", false},
      {"http://ipc.localhost/", false},
      {"http://127.0.0.1:5173/", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"data:text/html,<p>", false},
      {"", false},
  };
  // With the flag false, the development server's address in the table is expected to fail as
  // well.
  for (const auto& [uri, app] : cases) EXPECT_EQ(is_app_page(uri, false), app) << uri;

  // The development server counts only when the build allows it, and only on its own port.
  EXPECT_TRUE(is_app_page("http://127.0.0.1:5173/", true));
  EXPECT_TRUE(is_app_page("http://127.0.0.1:5173/models", true));
  // 51730 begins with 5173, so comparing only the leading text would wrongly accept it; the next
  // address tests the same edge with a dot.
  EXPECT_FALSE(is_app_page("http://127.0.0.1:51730/", true));
  EXPECT_FALSE(is_app_page("http://127.0.0.1:5173.evil/", true));
  // Allowing the development server adds an address and does not replace the application's own.
  EXPECT_TRUE(is_app_page("quorva://localhost/", true));
}

TEST(PageMessage, ReadsCommandAndArguments) {
  auto m = parse_message(R"({"cmd":"install_model","args":{"repoOrUrl":"a/b","z":1,"a":[true,null],"u":"é"}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->cmd, "install_model");
  // Here "z" comes before "a", so a JSON type that sorts its keys would fail this comparison.
  EXPECT_EQ(m->args.dump(), R"({"repoOrUrl":"a/b","z":1,"a":[true,null],"u":"é"})");  // order kept

  // A key the page repeated keeps its last value, as every reader of the arguments sees it.
  auto repeated = parse_message(R"({"cmd":"hf_search","args":{"limit":"ten","query":"q","limit":10}})");
  ASSERT_TRUE(repeated) << repeated.error();
  // The repeated key takes the last value but keeps its first position: "limit" is 10, yet still
  // stands before "query".
  EXPECT_EQ(repeated->args.dump(), R"({"limit":10,"query":"q"})");

  // Absent and null arguments both become an empty object, so a command need not tell them apart,
  // and "cmd" may come after "args".
  for (std::string_view text : {R"({"cmd":"app_version"})", R"({"cmd":"app_version","args":null})",
                                R"({"args":{},"cmd":"app_version"})"}) {
    auto plain = parse_message(text);
    ASSERT_TRUE(plain) << text;
    EXPECT_EQ(plain->cmd, "app_version");
    EXPECT_EQ(plain->args.dump(), "{}");
  }
}

TEST(PageMessage, RefusesMalformedMessagesWithAClearText) {
  // An argument error names the command, so "cmd" has to be read and checked before "args". A null
  // "cmd" counts as present with the wrong type, not as missing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "invalid IPC message: not JSON text"},
      {"{\"cmd\":", "invalid IPC message: not JSON text"},
      {"[\"app_version\"]", "invalid IPC message: expected an object with \"cmd\" and \"args\""},
      {"\"app_version\"", "invalid IPC message: expected an object with \"cmd\" and \"args\""},
      {R"({"args":{}})", "invalid IPC message: missing \"cmd\""},
      {R"({"cmd":7,"args":{}})", "invalid IPC message: \"cmd\" must be a string"},
      {R"({"cmd":null})", "invalid IPC message: \"cmd\" must be a string"},
      {R"({"cmd":"echo","args":[1,2]})", "invalid args for command echo: expected an object"},
      {R"({"cmd":"echo","args":"x"})", "invalid args for command echo: expected an object"},
  };
  for (const auto& [text, error] : cases) {
    auto m = parse_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error(), error) << text;
  }
}

TEST(PageMessage, SplitsShellOperationNames) {
  auto window = plugin_name("plugin:window|minimize");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->plugin, "window");
  EXPECT_EQ(window->command, "minimize");
  // Only the first bar separates plugin from command; later bars stay in the command.
  auto nested = plugin_name("plugin:store|a|b");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->plugin, "store");
  EXPECT_EQ(nested->command, "a|b");
  // Without a bar the name still parses, with an empty command, so a caller has to deal with that
  // case itself.
  auto bare = plugin_name("plugin:window");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->command, "");
  EXPECT_FALSE(plugin_name("app_version"));
  EXPECT_FALSE(plugin_name("Plugin:window|close"));
}

// The answer's text is already JSON and goes into the envelope unchanged. A string value must
// therefore bring its own quotes, which is why the two error helpers return quoted text.
TEST(PageMessage, RepliesAreOneEnvelopeAroundTheValue) {
  EXPECT_EQ(reply_envelope({true, "\"0.1.0-alpha.1\""}), R"({"ok":true,"value":"0.1.0-alpha.1"})");
  EXPECT_EQ(reply_envelope({false, R"({"kind":"not_found"})"}), R"({"ok":false,"value":{"kind":"not_found"}})");
  EXPECT_EQ(not_found("get_locale"), "\"Command get_locale not found\"");
  EXPECT_EQ(not_allowed("plugin:window|set_size"), "\"Command plugin:window|set_size not allowed by ACL\"");
  EXPECT_EQ(json_string("a\"b\\c\n"), R"("a\"b\\c\n")");
}

TEST(PageMessage, InjectedScriptUsesTheNamesTheShellRegisters) {
  const std::string_view script = injected_script();
  // The search includes the dot before the handler's name and the space and colon after it, so
  // even a change of spacing in the script fails here.
  EXPECT_NE(script.find(fmt::format(".{} :", kMessageHandler)), std::string_view::npos);
  EXPECT_NE(script.find(kEventFunction), std::string_view::npos);
  EXPECT_NE(script.find("__QUORVA_IPC__"), std::string_view::npos);
  EXPECT_NE(event_call_body().find(kEventFunction), std::string_view::npos);
}

TEST_F(BridgeTest, AppVersionRoundTripAndOtherNamesNotFound) {
  PageBridge bridge(std::make_shared<version_dispatcher::VersionDispatcher>(), nullptr, false);
  bridge.handle(kApp, R"({"cmd":"app_version","args":{}})", "main", settled_.responder());
  bridge.handle(kApp, R"({"cmd":"get_locale","args":{}})", "main", settled_.responder());
  bridge.handle(kApp, R"({"cmd":"App_Version","args":{}})", "main", settled_.responder());

  // Must stop the test on failure, because the lines below index the answers directly. The calls
  // are answered before handle returns, so the indexes follow the order of the calls.
  ASSERT_EQ(settled_.count(), 3u);
  EXPECT_TRUE(settled_.answers[0].ok);
  EXPECT_EQ(settled_.answers[0].json, "\"0.1.0-alpha.1\"");
  EXPECT_FALSE(settled_.answers[1].ok);
  EXPECT_EQ(settled_.answers[1].json, "\"Command get_locale not found\"");
  EXPECT_EQ(settled_.answers[2].json, "\"Command App_Version not found\"");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app_version", "ok"}, {"get_locale", "not_found"}, {"App_Version", "not_found"}};
  EXPECT_EQ(outcomes(), expected);
  for (const auto& r : logs_.with_message("page call")) EXPECT_EQ(r.level, log::Level::debug);
}

TEST_F(BridgeTest, CallsFromOtherPagesNeverReachACommand) {
  auto commands = std::make_shared<ScriptedDispatcher>();
  int plugin_calls = 0;
  // This handler would accept whatever reaches it, so a count of zero shows that the bridge
  // stopped the call earlier.
  PageBridge bridge(commands, [&](PluginCall&) { return ++plugin_calls > 0; }, false);
  // Five addresses with two messages each make the ten refusals counted below. The development
  // server is among them because this bridge is built with the flag off.
  for (std::string_view uri : {"https://evil.example/", "about:blank", "", "quorva://localhost.evil.example/",
                               "http://127.0.0.1:5173/"}) {
    Settled settled;
    bridge.handle(uri, R"({"cmd":"app_version","args":{}})", "main", settled.responder());
    bridge.handle(uri, R"({"cmd":"plugin:window|close","args":{}})", "main", settled.responder());
    ASSERT_EQ(settled.count(), 2u) << uri;
    for (const auto& a : settled.answers) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, "\"IPC is only available to the application's own pages\"");
    }
  }
  EXPECT_TRUE(commands->seen.empty());
  EXPECT_EQ(plugin_calls, 0);
  EXPECT_EQ(logs_.count("page call refused: the page is not an application page"), 10u);
  // A refused call leaves only its refusal line, with no outcome line.
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(BridgeTest, MalformedMessagesAreRejectedBeforeDispatch) {
  auto commands = std::make_shared<ScriptedDispatcher>();
  PageBridge bridge(commands, nullptr, false);
  bridge.handle(kApp, "not json", "main", settled_.responder());
  bridge.handle(kApp, R"({"cmd":"echo","args":[1]})", "main", settled_.responder());
  ASSERT_EQ(settled_.count(), 2u);
  EXPECT_EQ(settled_.answers[0].json, "\"invalid IPC message: not JSON text\"");
  EXPECT_EQ(settled_.answers[1].json, "\"invalid args for command echo: expected an object\"");
  EXPECT_TRUE(commands->seen.empty());
}

TEST_F(BridgeTest, CommandsGetNameArgumentsAndWindowAsSent) {
  auto commands = std::make_shared<ScriptedDispatcher>();
  // Echoes the arguments as the answer, so one call checks both directions: "b" stays before "a"
  // on the way in and on the way out.
  commands->on_dispatch = [](PageCall& call) {
    call.respond(CallAnswer{true, call.args.dump()});
    return true;
  };
  PageBridge bridge(commands, nullptr, false);
  bridge.handle(kApp, R"({"cmd":"save_settings","args":{"settings":{"b":1,"a":2.5}}})", "main",
                settled_.responder());
  ASSERT_EQ(commands->seen.size(), 1u);
  EXPECT_EQ(commands->seen[0].name, "save_settings");
  EXPECT_EQ(commands->seen[0].args.dump(), R"({"settings":{"b":1,"a":2.5}})");
  EXPECT_EQ(commands->seen[0].window_label, "main");
  EXPECT_EQ(settled_.only().json, R"({"settings":{"b":1,"a":2.5}})");
}

TEST_F(BridgeTest, ShellOperationsGoToThePluginHandlerOthersAreNotAllowed) {
  auto commands = std::make_shared<ScriptedDispatcher>();
  std::vector<std::string> handled;
  PageBridge bridge(
      commands,
      [&](PluginCall& call) {
        // Returning false leaves the responder untouched, and the bridge then answers "not
        // allowed" itself.
        if (call.plugin != "window") return false;
        handled.push_back(call.name + " = " + call.plugin + "|" + call.command + " " + call.args.dump() + " " +
                          call.window_label);
        call.respond(CallAnswer{true, "null"});
        return true;
      },
      false);
  bridge.handle(kApp, R"({"cmd":"plugin:window|minimize","args":{"label":"main"}})", "main", settled_.responder());
  bridge.handle(kApp, R"({"cmd":"plugin:shell|execute","args":{"program":"sh"}})", "main", settled_.responder());
  // The handler above would take this one, since its plugin is "window", yet it appears neither in
  // the handled list nor as an accepted answer: a name without a command is refused before the
  // handler is asked.
  bridge.handle(kApp, R"({"cmd":"plugin:window","args":{}})", "main", settled_.responder());

  EXPECT_EQ(handled, std::vector<std::string>{R"(plugin:window|minimize = window|minimize {"label":"main"} main)"});
  EXPECT_TRUE(commands->seen.empty());
  ASSERT_EQ(settled_.count(), 3u);
  EXPECT_TRUE(settled_.answers[0].ok);
  EXPECT_EQ(settled_.answers[1].json, "\"Command plugin:shell|execute not allowed by ACL\"");
  EXPECT_EQ(settled_.answers[2].json, "\"Command plugin:window not allowed by ACL\"");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"plugin:window|minimize", "ok"}, {"plugin:shell|execute", "rejected"}, {"plugin:window", "rejected"}};
  EXPECT_EQ(outcomes(), expected);
}

TEST_F(BridgeTest, AnswerFromAnotherThreadLaterIsDeliveredOnce) {
  auto commands = std::make_shared<ScriptedDispatcher>();
  // Optional, so that the test decides when the responder is destroyed.
  std::optional<Responder> kept;
  commands->on_dispatch = [&](PageCall& call) {
    kept = std::move(call.respond);
    return true;
  };
  PageBridge bridge(commands, nullptr, false);
  bridge.handle(kApp, R"({"cmd":"list_models","args":{}})", "main", settled_.responder());
  // Returning true only claims the call; the page stays unsettled until the responder runs.
  EXPECT_EQ(settled_.count(), 0u);
  std::thread worker([&] {
    (*kept)(CallAnswer{false, R"({"kind":"storage_error"})"});
    (*kept)(CallAnswer{true, "[]"});  // a second answer is ignored
  });
  worker.join();
  // Destroying a responder that has already answered must not add the "ended without an answer"
  // error; only() below would then find two entries.
  kept.reset();
  const auto answer = settled_.only();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"({"kind":"storage_error"})");
  // The outcome follows the first answer, which was a failure; the later success changes neither
  // the answer nor this line.
  EXPECT_EQ(outcomes(), (std::vector<std::pair<std::string, std::string>>{{"list_models", "rejected"}}));
  EXPECT_EQ(logs_.count("page call answered twice"), 1u);
}

TEST_F(BridgeTest, ADroppedOrBrokenAnswerStillSettlesThePage) {
  auto commands = std::make_shared<ScriptedDispatcher>();
  commands->on_dispatch = [](PageCall& call) {
    if (call.name == "drops") {
      // The responder dies at the end of this block without being called, and that is what makes
      // the bridge settle the page with an error.
      Responder gone = std::move(call.respond);
      return true;
    }
    if (call.name == "garbles") {
      // The text starts with a valid object but has more after it, so placing it in the envelope
      // would spoil the whole reply. The bridge turns this success into a failure.
      call.respond(CallAnswer{true, "{\"a\":1} trailing"});
      return true;
    }
    // Says "not mine" after taking the responder away: the bridge must not call an empty one.
    Responder gone = std::move(call.respond);
    return false;
  };
  PageBridge bridge(commands, nullptr, false);
  bridge.handle(kApp, R"({"cmd":"drops","args":{}})", "main", settled_.responder());
  bridge.handle(kApp, R"({"cmd":"garbles","args":{}})", "main", settled_.responder());
  bridge.handle(kApp, R"({"cmd":"confused","args":{}})", "main", settled_.responder());
  ASSERT_EQ(settled_.count(), 3u);
  EXPECT_EQ(settled_.answers[0].json, "\"Command drops ended without an answer\"");
  EXPECT_EQ(settled_.answers[1].json, "\"Command garbles answered with invalid JSON\"");
  EXPECT_FALSE(settled_.answers[1].ok);
  // Returning false would normally give "not found"; with the responder already gone, the page has
  // been told that the command ended without an answer, and it is told only once.
  EXPECT_EQ(settled_.answers[2].json, "\"Command confused ended without an answer\"");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"drops", "dropped"}, {"garbles", "rejected"}, {"confused", "dropped"}};
  EXPECT_EQ(outcomes(), expected);
}

TEST(VersionDispatcher, TakesOnlyAppVersion) {
  version_dispatcher::VersionDispatcher dispatcher;
  std::optional<CallAnswer> got;
  // Built by hand, without a bridge, so the responder writes straight into the local variable and
  // shows exactly what the dispatcher sent.
  PageCall version{"app_version", nlohmann::ordered_json::object(), "main", [&](CallAnswer a) { got = std::move(a); }};
  EXPECT_TRUE(dispatcher.dispatch(version));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->json, "\"" QUORVA_VERSION "\"");
  // The line above follows the build's version macro, while this one fixes the text. A version
  // change has to update this literal and the one in the round-trip test.
  EXPECT_EQ(got->json, "\"0.1.0-alpha.1\"");

  // Cleared so that the first call's answer cannot be taken for one to the second.
  got.reset();
  PageCall other{"get_locale", nlohmann::ordered_json::object(), "main", [&](CallAnswer a) { got = std::move(a); }};
  EXPECT_FALSE(dispatcher.dispatch(other));
  EXPECT_FALSE(got);
  EXPECT_TRUE(static_cast<bool>(other.respond));  // left for the shell to answer
}

}  // namespace
}  // namespace quorva::shell::page_bridge
