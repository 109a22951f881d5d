#pragma once
// The page's way into the native side, without GTK: the script injected into the page (window.__QUORVA_IPC__
// with invoke and listen), the checks on every posted message, the routing of application commands and
// shell operations ("plugin:<plugin>|<command>"), and the text the page's promise is settled with.
//
// The web view's message signal carries no frame or origin, so the shell passes the view's current URI and
// every call from a page that is not on the application scheme is refused.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/page_call.hpp"
#include "shell/app_config.hpp"

namespace quorva::shell {
// The shell hands application commands to the command table in the table's own call types.
using ipc::CallAnswer;
using ipc::CommandDispatcher;
using ipc::PageCall;
using ipc::Responder;
}  // namespace quorva::shell

namespace quorva::shell::page_bridge {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::shell";
// window.webkit.messageHandlers.<name>, registered with a reply.
inline constexpr std::string_view kMessageHandler = "quorva_ipc";
// The page function that delivers native events; the shell calls it with the arguments "event" (the name)
// and "payload" (the payload as JSON text), never by splicing them into script text.
inline constexpr std::string_view kEventFunction = "__QUORVA_IPC_EVENT__";

// Defines window.__QUORVA_IPC__ = {invoke(cmd, args) -> Promise, listen(event, handler) -> unlisten} at
// document start in the top frame. invoke posts the JSON text {"cmd", "args"}; the reply is the envelope of
// reply_envelope, which it turns into the resolved value or the rejection value.
std::string_view injected_script();
// The body of the function the shell calls for each event.
std::string_view event_call_body();

// Whether a page URI is an application page: "quorva://localhost" followed by nothing, "/", "?" or "#";
// in a development build also the development server's origin.
bool is_app_page(std::string_view uri, bool allow_dev_server = app_config::dev_build());

struct Message {
  std::string cmd;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();  // parsed here once, handed on as is
};
// Reads a posted message: a JSON object with a string "cmd" and an object "args" (absent or null means
// {}). The error is the rejection text for the page.
std::expected<Message, std::string> parse_message(std::string_view text);

// "plugin:<plugin>|<command>" split in two; nothing for an application command name.
struct PluginName {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginName> plugin_name(std::string_view name);

// Rejection values (JSON strings).
std::string not_found(std::string_view name);    // "Command <name> not found"
std::string not_allowed(std::string_view name);  // "Command <name> not allowed by ACL"
std::string json_string(std::string_view text);

// The text the page's promise settles with: {"ok":true,"value":<result>} or {"ok":false,"value":<rejection>}.
std::string reply_envelope(const CallAnswer& answer);

// A shell operation, its name split once by the bridge.
struct PluginCall {
  std::string name;  // "plugin:<plugin>|<command>" as the page sent it, for refusals and logs
  std::string plugin;
  std::string command;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  std::string window_label = "main";
  Responder respond;
};
// Carries out the shell operations it knows and returns true; false leaves the call unanswered, and the
// bridge refuses it as not allowed (no other operation is granted to the page yet).
using PluginHandler = std::function<bool(PluginCall&)>;

class PageBridge {
 public:
  PageBridge(std::shared_ptr<CommandDispatcher> commands, PluginHandler plugins,
             bool allow_dev_server = app_config::dev_build());

  // One posted message. `respond` settles the page's promise (the shell moves it to the main loop); it is
  // called exactly once, also when a command drops its responder unanswered. Runs on the main thread.
  // Every call is logged at DEBUG with its name and outcome: "ok", "rejected" or "not_found".
  void handle(std::string_view page_uri, std::string_view message, std::string window_label, Responder respond);

 private:
  std::shared_ptr<CommandDispatcher> commands_;
  PluginHandler plugins_;
  bool allow_dev_server_;
};

}  // namespace quorva::shell::page_bridge
