/*
 * Gathers the areas' commands into one checked, ordered table and routes each page call to its
 * entry. Construction collects the areas into a CommandList, sorts and checks it, and keeps the
 * result in entries_. dispatch then finds the entry by name and either runs it in place or spawns
 * run_task, which awaits the body and answers through the call's respond. Events take a separate
 * path: they are checked for repeats and returned, not stored in the table.
 */
#include "ipc/command_table.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

#include "diagnostics/log.hpp"
#include "ipc/commands/app.hpp"
#include "ipc/commands/bridge.hpp"
#include "ipc/commands/civitai.hpp"
#include "ipc/commands/devices.hpp"
#include "ipc/commands/diagnostics.hpp"
#include "ipc/commands/downloads.hpp"
#include "ipc/commands/engine.hpp"
#include "ipc/commands/hardware.hpp"
#include "ipc/commands/hub.hpp"
#include "ipc/commands/images.hpp"
#include "ipc/commands/models.hpp"
#include "ipc/commands/settings.hpp"
#include "ipc/commands/status.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::command_table";

// Everything is taken by value because the coroutine outlives the dispatch call that spawned it;
// its frame owns the body, the call and both handles.
asio::awaitable<void> run_task(std::function<asio::awaitable<CallAnswer>(Invocation)> run, PageCall call,
                               std::shared_ptr<runtime::AppHandle> app,
                               std::shared_ptr<state::AppState> state) {
  // The invocation points at call.args, so call must stay whole in this frame until the body has
  // finished.
  Invocation invocation{call.name, &call.args, std::move(app), std::move(state)};
  CallAnswer answer;
  try {
    answer = co_await run(std::move(invocation));
  } catch (const std::exception& err) {
    // A body must answer with a value; an escaped exception still settles the page's promise.
    log::error(kTarget, "command task failed", {{"command", call.name}, {"error", std::string(err.what())}});
    answer = text_rejection("command `" + call.name + "` failed: " + err.what());
  }
  if (call.respond) call.respond(std::move(answer));
}

CommandList all_areas(const CommandServices& services) {
  CommandList list;
  commands::app::add_commands(list, services);
  commands::settings::add_commands(list, services);
  commands::hardware::add_commands(list, services);
  commands::devices::add_commands(list, services);
  commands::models::add_commands(list, services);
  commands::images::add_commands(list, services);
  commands::downloads::add_commands(list, services);
  commands::hub::add_commands(list, services);
  commands::civitai::add_commands(list, services);
  commands::bridge::add_commands(list, services);
  commands::engine::add_commands(list, services);
  commands::diagnostics::add_commands(list, services);
  commands::status::add_commands(list, services);
  return list;
}

}  // namespace

std::vector<Command> assemble_commands(const CommandServices& services) {
  return in_registration_order(all_areas(services));
}

// The areas get empty services since only their events are kept; the commands built along the way
// are discarded unrun.
std::vector<runtime::EventSpec> assemble_events() { return checked_events(all_areas({})); }

std::vector<runtime::EventSpec> checked_events(const CommandList& list) {
  std::set<std::string_view> names;
  for (const auto& e : list.events())
    if (!names.insert(e.name()).second)
      throw std::logic_error("event `" + std::string(e.name()) + "` is listed twice");
  return list.events();
}

std::vector<Command> in_registration_order(CommandList list) {
  auto& all = list.commands();
  std::ranges::sort(all, {}, &Command::place);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // After the sort, place i + 1 must sit at index i, so one check catches gaps and repeats:
    // places 1, 3 fail at index 1 (expected 2), and 1, 2, 2 fail at index 2 (expected 3).
    if (all[i].place != i + 1)
      throw std::logic_error("command `" + std::string(all[i].info.name) + "` has place " +
                             std::to_string(all[i].place) + ", expected " + std::to_string(i + 1));
    if (!names.insert(all[i].info.name).second)
      throw std::logic_error("command `" + std::string(all[i].info.name) + "` is registered twice");
  }
  // all is a reference into list, so a plain return would copy the vector; list is this function's
  // own and can be emptied.
  return std::move(all);
}

CommandTable::CommandTable(runtime::IoRuntime& runtime, std::shared_ptr<state::AppState> state,
                           std::shared_ptr<runtime::AppHandle> app, CommandServices services)
    : runtime_(runtime),
      state_(std::move(state)),
      app_(std::move(app)),
      entries_(assemble_commands(services)) {}

CommandTable::~CommandTable() = default;

bool CommandTable::dispatch(PageCall& call) {
  const Command* entry = nullptr;
  for (const auto& e : entries_) {
    if (e.info.name == call.name) {
      entry = &e;
      break;
    }
  }
  // Nothing has been moved out of call yet, so on false the caller can still answer it.
  if (entry == nullptr) return false;
  if (entry->info.mode == Mode::sync) {
    const Invocation invocation{call.name, &call.args, app_, state_};
    CallAnswer answer = entry->run_sync(invocation);
    if (call.respond) call.respond(std::move(answer));
    return true;
  }
  // call is moved into the task, so after this the caller must not use its arguments or respond
  // callback.
  runtime_.spawn(run_task(entry->run_task, std::move(call), app_, state_));
  return true;
}

std::vector<CommandInfo> CommandTable::commands() const {
  std::vector<CommandInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.info);
  return out;
}

}  // namespace quorva::ipc
