#pragma once
// The desktop command table: the commands the page can invoke, gathered from their areas
// (ipc/commands/<area>) and kept in one fixed registration order. Sync commands run at once on the calling
// (main) thread; every other one is moved into a task on the core's async run time and answers from there.
// Names match byte for byte.

#include <memory>
#include <vector>

#include "ipc/command_list.hpp"
#include "ipc/page_call.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc {

// The list's commands sorted by place. Throws std::logic_error when the places are not exactly 1..N or a
// name is registered twice: a fault of the build, which the table's first test finds.
std::vector<Command> in_registration_order(CommandList list);

// The list's events as listed. Throws std::logic_error when a name is listed twice.
std::vector<runtime::EventSpec> checked_events(const CommandList& list);

// Every area's commands in registration order.
std::vector<Command> assemble_commands(const CommandServices& services);

// Every area's window events (checked_events), in the order the areas list them.
std::vector<runtime::EventSpec> assemble_events();

class CommandTable final : public CommandDispatcher {
 public:
  // `runtime` runs the task commands and must outlive the table.
  CommandTable(runtime::IoRuntime& runtime, std::shared_ptr<state::AppState> state,
               std::shared_ptr<runtime::AppHandle> app, CommandServices services = {});
  ~CommandTable() override;

  bool dispatch(PageCall& call) override;

  // The registered commands in registration order.
  std::vector<CommandInfo> commands() const;

 private:
  runtime::IoRuntime& runtime_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<runtime::AppHandle> app_;
  std::vector<Command> entries_;
};

}  // namespace quorva::ipc
