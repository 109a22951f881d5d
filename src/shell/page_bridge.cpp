/*
 * Takes a message the page posted, decides whether it may run, and sends it to the command table
 * or the plug-in handler. PageBridge::handle works in a fixed order: page URI, message shape,
 * single-answer wrapper, then the route by name prefix. From the wrapper on, the call settles even
 * if its taker forgets it. Answers travel as CallAnswer; reply_envelope is a separate last step
 * that makes the text the injected script parses.
 */
#include "shell/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"

namespace quorva::shell::page_bridge {

namespace {

// The first line makes a second injection harmless, since the two properties cannot be redefined.
// listen wraps every handler in a new function, so registering one handler twice gives two entries
// and each unlisten removes only its own. Calling unlisten late is harmless too: the map entry
// goes only if it is still the same set. deliver walks a copy, so a handler may unlisten during
// delivery, and one that throws does not stop the rest.
constexpr std::string_view kInjectedScript = R"JS((() => {
  'use strict';
  if (window.__QUORVA_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.quorva_ipc : undefined;
  // Taken now, before any page script runs, so a page cannot swap the channel under the bridge.
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();

  const invoke = (cmd, args) => {
    if (!post) return Promise.reject('the native bridge is not available');
    let text;
    try {
      text = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject('invalid args for command ' + String(cmd) + ': ' + String((err && err.message) || err));
    }
    return post(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen: the handler must be a function');
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  };

  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (err) {
        console.error('listener of ' + event + ' failed', err);
      }
    }
  };

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__QUORVA_IPC__', fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, '__QUORVA_IPC_EVENT__', fixed(deliver));
})();
)JS";

// The typeof test drops the event quietly in a document where the injected script has not run.
constexpr std::string_view kEventCallBody =
    "const deliver = window.__QUORVA_IPC_EVENT__;\n"
    "if (typeof deliver === 'function') deliver(event, payload);\n";

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_origin_prefix(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Recognizes an unknown command by its rejection text, so a command that rejects with exactly that
// text is logged as "not_found" too. The result affects only the log.
std::string_view outcome_of(const CallAnswer& answer, std::string_view not_found_json) {
  if (answer.ok) return "ok";
  return answer.json == not_found_json ? "not_found" : "rejected";
}

// Wraps the transport's responder: answers exactly once, never with text that is not one JSON value, and
// logs the outcome. A command that drops its responder unanswered still settles the page's promise.
class Answer {
 public:
  Answer(std::string name, Responder sink) : name_(std::move(name)), sink_(std::move(sink)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (answered_) return;
    log::warn(kTarget, "page call dropped without an answer", {{"name", name_}});
    send(CallAnswer{false, json_string("Command " + name_ + " ended without an answer")}, "dropped");
  }

  void operator()(CallAnswer answer) {
    if (answered_) {
      log::warn(kTarget, "page call answered twice", {{"name", name_}});
      return;
    }
    // reply_envelope inserts this text without quoting, so an empty text or "1 2" would make
    // JSON.parse fail in the page. Such an answer becomes a rejection instead.
    if (!nlohmann::json::accept(answer.json)) {
      log::error(kTarget, "page call answered with invalid JSON", {{"name", name_}});
      answer = CallAnswer{false, json_string("Command " + name_ + " answered with invalid JSON")};
    }
    send(std::move(answer), {});
  }

 private:
  void send(CallAnswer answer, std::string_view outcome) {
    // Set before the sink runs, so that an answer arriving from inside the sink counts as the
    // second one.
    answered_ = true;
    // outcome_of returns views of literals, so the result outlives the temporary text passed in.
    if (outcome.empty()) outcome = outcome_of(answer, not_found(name_));
    log::debug(kTarget, "page call", {{"name", name_}, {"outcome", outcome}});
    if (sink_) sink_(std::move(answer));
  }

  std::string name_;
  Responder sink_;
  bool answered_ = false;
};

// Answer can be neither copied nor moved, so the lambda holds it by pointer. Moving the responder
// around moves only the pointer, and the destructor's check runs once, when the last holder lets
// go.
Responder answer_once(std::string name, Responder sink) {
  return [answer = std::make_unique<Answer>(std::move(name), std::move(sink))](CallAnswer a) { (*answer)(std::move(a)); };
}

}  // namespace

std::string_view injected_script() { return kInjectedScript; }
std::string_view event_call_body() { return kEventCallBody; }

bool is_app_page(std::string_view uri, bool allow_dev_server) {
  if (is_origin_prefix(uri, app_config::kAppOrigin)) return true;
  if (allow_dev_server) {
    std::string_view dev = app_config::kDevServerUrl;
    // With the slash kept, the origin followed by "/a" would be compared at 'a' and refused, as
    // would the origin alone.
    if (dev.ends_with('/')) dev.remove_suffix(1);
    return is_origin_prefix(uri, dev);
  }
  return false;
}

std::string json_string(std::string_view text) {
  // Invalid UTF-8 is replaced rather than raising an exception, which the library's default
  // handler would do; names and error texts may hold such bytes.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string not_found(std::string_view name) { return json_string("Command " + std::string(name) + " not found"); }

std::string not_allowed(std::string_view name) {
  return json_string("Command " + std::string(name) + " not allowed by ACL");
}

std::expected<Message, std::string> parse_message(std::string_view text) {
  // The false argument turns a syntax error into a discarded value instead of an exception.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected("invalid IPC message: not JSON text");
  if (!value.is_object()) return std::unexpected("invalid IPC message: expected an object with \"cmd\" and \"args\"");
  const auto cmd = value.find("cmd");
  if (cmd == value.end()) return std::unexpected("invalid IPC message: missing \"cmd\"");
  if (!cmd->is_string()) return std::unexpected("invalid IPC message: \"cmd\" must be a string");
  Message message;
  message.cmd = cmd->get<std::string>();
  if (const auto args = value.find("args"); args != value.end() && !args->is_null()) {
    if (!args->is_object())
      return std::unexpected("invalid args for command " + message.cmd + ": expected an object");
    message.args = std::move(*args);
  }
  return message;
}

// The parts are views into `name`, which must outlive them. "plugin:window" still yields a plug-in
// name, with an empty command, so handle refuses it as not allowed and never offers it to the
// command table. Only the first bar splits: "plugin:a|b|c" gives "a" and "b|c".
std::optional<PluginName> plugin_name(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return PluginName{name, {}};
  return PluginName{name.substr(0, bar), name.substr(bar + 1)};
}

// answer.json must already be one valid JSON value; {true, "3"} becomes {"ok":true,"value":3}.
std::string reply_envelope(const CallAnswer& answer) {
  std::string out = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  out += answer.json;
  out += '}';
  return out;
}

PageBridge::PageBridge(std::shared_ptr<CommandDispatcher> commands, PluginHandler plugins, bool allow_dev_server)
    : commands_(std::move(commands)), plugins_(std::move(plugins)), allow_dev_server_(allow_dev_server) {}

// The two early refusals call `respond` without testing it, so it must hold a function.
void PageBridge::handle(std::string_view page_uri, std::string_view text, std::string window_label,
                        Responder respond) {
  if (!is_app_page(page_uri, allow_dev_server_)) {
    log::warn(kTarget, "page call refused: the page is not an application page", {{"uri", page_uri}});
    respond(CallAnswer{false, json_string("IPC is only available to the application's own pages")});
    return;
  }
  auto message = parse_message(text);
  if (!message) {
    log::warn(kTarget, "page call refused: malformed message", {{"error", message.error()}});
    respond(CallAnswer{false, json_string(message.error())});
    return;
  }

  Responder answer = answer_once(message->cmd, std::move(respond));
  if (const auto plugin = plugin_name(message->cmd)) {
    // The name is copied, not moved, because the views in `plugin` point into message->cmd.
    PluginCall call{message->cmd, std::string(plugin->plugin), std::string(plugin->command),
                    std::move(message->args), std::move(window_label), std::move(answer)};
    // An empty part or an absent handler counts as not handled. If the handler returns true but
    // leaves the responder in `call`, the end of `call` settles the promise with the "ended
    // without an answer" rejection.
    const bool handled = !call.plugin.empty() && !call.command.empty() && plugins_ && plugins_(call);
    // The responder is tested because a handler may have moved it out before returning false; its
    // new holder then settles the call.
    if (!handled && call.respond) call.respond(CallAnswer{false, not_allowed(call.name)});
    return;
  }

  PageCall call{std::move(message->cmd), std::move(message->args), std::move(window_label), std::move(answer)};
  const bool taken = commands_ && commands_->dispatch(call);
  if (!taken && call.respond) call.respond(CallAnswer{false, not_found(call.name)});
}

}  // namespace quorva::shell::page_bridge
