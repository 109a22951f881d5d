#pragma once
// One call from the page, as the shell hands it to the native side, and the interface that takes it.
// Kept free of GTK so the command table and its tests live in the core library.

#include <functional>
#include <string>

namespace quorva::shell {

// The page's promise is settled with one JSON value: resolved with the result, or rejected with an
// `IpcError` object or a JSON string (the fixed rejection texts such as "Command x not found").
struct CallAnswer {
  bool ok = true;
  std::string json;  // exactly one JSON value, as text
};

// Settles the page's promise. Called exactly once, from any thread; the shell posts it to the main loop.
using Responder = std::move_only_function<void(CallAnswer)>;

struct PageCall {
  std::string name;            // compared byte for byte: no case folding, no trimming
  std::string args_json = "{}";  // the argument object exactly as the page sent it
  std::string window_label = "main";
  Responder respond;
};

// Takes every application command (names that are not "plugin:…"). Runs on the main thread. Returns false
// when the name is not one of its commands; the call is then left unanswered and the shell rejects it with
// "Command <name> not found".
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual bool dispatch(PageCall& call) = 0;
};

}  // namespace quorva::shell
