#pragma once
// One call from the page, as the shell hands it to the command table, and the interface that takes it.
// Defined here, below the shell, so the command table lives in the application layer and its tests run
// without a display.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorva::ipc {

// The page's promise is settled with one JSON value: resolved with the result, or rejected with an
// `IpcError` object or a JSON string (the fixed rejection texts such as "Command x not found").
struct CallAnswer {
  bool ok = true;
  std::string json;  // exactly one JSON value, as text
};

// Settles the page's promise. Called exactly once, from any thread; the shell posts it to the main loop.
using Responder = std::move_only_function<void(CallAnswer)>;

struct PageCall {
  std::string name;  // compared byte for byte: no case folding, no trimming
  // The argument object, parsed once by the page bridge; keys stay in the page's order, and a key the page
  // repeated keeps its last value. Anything but an object reads as an object without keys.
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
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

}  // namespace quorva::ipc
