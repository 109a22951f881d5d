#pragma once
// The desktop command table: the 116 commands the page can invoke, in registration order. Four run at once
// on the calling (main) thread; every other one is moved into a task on the shell's async run time and
// answers from there. Names match byte for byte. Bodies that are not built yet still read their arguments,
// so argument errors already answer as they will, and then answer {"kind":"not_implemented"}.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/types.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/io_runtime.hpp"
#include "shell/commands/args.hpp"
#include "shell/page_call.hpp"
#include "shell/quit.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::shell::commands {

// A body's answer: the result as JSON text ("null" for none), or its IpcError.
using Outcome = std::expected<std::string, ipc::IpcError>;

enum class Mode { sync, task };

// One JSON argument as the table declares it (injected arguments are not listed).
struct ArgInfo {
  std::string_view key;
  std::string_view type;
  bool optional = false;
  friend bool operator==(const ArgInfo&, const ArgInfo&) = default;
};

struct CommandInfo {
  std::string_view name;
  Mode mode;
  std::vector<ArgInfo> args;  // in declared order
  bool built = false;         // false: answers not_implemented after reading its arguments
};

// The shell rejects a call the table did not take with this answer ("Command x not found").
CallAnswer not_found_answer(std::string_view command);

// Answers for the page: a body's outcome, or an argument rejection as a JSON string.
CallAnswer outcome_answer(const Outcome& outcome);
CallAnswer text_rejection(std::string_view text);

struct Options {
  llm::Endpoints llm_endpoints;  // where get_vram_probe finds nvidia-smi
};

class CommandTable final : public CommandDispatcher {
 public:
  // `runtime` runs the task commands and must outlive the table; `control` (not null) carries the exit
  // request of confirmed_quit.
  CommandTable(runtime::IoRuntime& runtime, std::shared_ptr<state::AppState> state,
               std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<ShellControl> control, Options options = {});
  ~CommandTable() override;

  bool dispatch(PageCall& call) override;

  // The registered commands in registration order.
  std::vector<CommandInfo> commands() const;

  struct Entry;

 private:
  runtime::IoRuntime& runtime_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<runtime::AppHandle> app_;
  std::shared_ptr<ShellControl> control_;
  Options options_;
  std::vector<Entry> entries_;
};

}  // namespace quorva::shell::commands
