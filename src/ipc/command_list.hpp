#pragma once
// What an area's registration function adds its commands to: per command its place in the table's
// registration order, its name, whether it runs on the calling thread, its arguments (see ipc/args.hpp)
// and its body. The areas' commands interleave in that order, so each command carries its place and the
// table sorts by it; places must come out as exactly 1..N.
//
//   void add_commands(CommandList& list, const CommandServices&) {
//     using namespace arg;
//     list.unbuilt(3, "set_locale", State{}, text("locale"));                    // body comes later
//     list.task(98, "set_ctx_length", body, State{}, text("modelId"), u32("ctxLength"));
//     list.event(llm::events::kEngineStatusChanged);
//   }
//
// An area also lists the window events that belong to it (declared in the events.hpp of the lowest layer
// that sends them, see runtime/event_spec.hpp); each event is listed by exactly one area, and the contract
// carries them beside the commands.
//
// A task body takes the decoded arguments in declared order and returns asio::awaitable<Outcome>; a sync
// body returns an Outcome at once.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ipc/args.hpp"
#include "ipc/page_call.hpp"
#include "ipc/shell_actions.hpp"
#include "ipc/types.hpp"
#include "civitai/endpoints.hpp"
#include "llm/endpoints.hpp"
#include "runtime/event_spec.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::ipc {

// A body's answer: the result as JSON text ("null" for none), or its IpcError.
using Outcome = std::expected<std::string, IpcError>;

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

// What command bodies reach besides the injected application handle and state.
struct CommandServices {
  ShellActions shell;
  llm::Endpoints llm_endpoints;  // where get_vram_probe finds nvidia-smi
  // The catalog's places; each call puts the live settings' search key on a copy.
  quorva::civitai::Endpoints civitai_endpoints;
  // Starts the silent PhotoMaker and IP-Adapter weight installs when they are due (none: never).
  std::function<void()> kick_weight_installs;
  // Where the image side's silent background installs run when a capability lookup asks for one (none:
  // nothing starts).
  runtime::IoRuntime* background_runtime = nullptr;
};

struct Command {
  std::size_t place = 0;
  CommandInfo info;
  std::function<CallAnswer(const Invocation&)> run_sync;                   // Mode::sync
  std::function<boost::asio::awaitable<CallAnswer>(Invocation)> run_task;  // Mode::task
};

namespace detail {

inline void add_info(std::vector<ArgInfo>&, const arg::App&) {}
inline void add_info(std::vector<ArgInfo>&, const arg::State&) {}
template <class Group>
void add_info(std::vector<ArgInfo>&, const arg::Cells<Group>&) {}
template <class T>
void add_info(std::vector<ArgInfo>& out, const arg::Required<T>& spec) {
  out.push_back({spec.key, spec.type, false});
}
template <class T>
void add_info(std::vector<ArgInfo>& out, const arg::Optional<T>& spec) {
  out.push_back({spec.key, spec.type, true});
}

template <class... Specs>
std::vector<ArgInfo> infos(const Specs&... specs) {
  std::vector<ArgInfo> out;
  (add_info(out, specs), ...);
  return out;
}

template <class... Specs>
boost::asio::awaitable<CallAnswer> run_unbuilt(Invocation call, Specs... specs) {
  auto args = decode(call, specs...);
  if (!args) co_return text_rejection(args.error());
  co_return outcome_answer(std::unexpected(IpcError(IpcError::Kind::not_implemented)));
}

template <class Body, class... Specs>
boost::asio::awaitable<CallAnswer> run_built(Invocation call, Body body, Specs... specs) {
  auto args = decode(call, specs...);
  if (!args) co_return text_rejection(args.error());
  Outcome outcome = co_await std::apply(body, std::move(*args));
  co_return outcome_answer(outcome);
}

}  // namespace detail

class CommandList {
 public:
  // A task command whose body comes with a later subsystem: it reads its arguments, so argument errors
  // already answer as they will, then answers {"kind":"not_implemented"}.
  template <class... Specs>
  void unbuilt(std::size_t place, std::string_view name, Specs... specs) {
    Command c{place, {name, Mode::task, detail::infos(specs...), false}, {}, {}};
    c.run_task = [specs...](Invocation call) { return detail::run_unbuilt(std::move(call), specs...); };
    commands_.push_back(std::move(c));
  }

  // A command moved into a task on the async run time; it answers from there.
  template <class Body, class... Specs>
  void task(std::size_t place, std::string_view name, Body body, Specs... specs) {
    Command c{place, {name, Mode::task, detail::infos(specs...), true}, {}, {}};
    c.run_task = [body, specs...](Invocation call) {
      return detail::run_built(std::move(call), body, specs...);
    };
    commands_.push_back(std::move(c));
  }

  // A command run on the calling (main) thread, answered before dispatch returns.
  template <class Body, class... Specs>
  void sync(std::size_t place, std::string_view name, Body body, Specs... specs) {
    Command c{place, {name, Mode::sync, detail::infos(specs...), true}, {}, {}};
    c.run_sync = [body, specs...](const Invocation& call) -> CallAnswer {
      auto args = decode(call, specs...);
      if (!args) return text_rejection(args.error());
      return outcome_answer(std::apply(body, std::move(*args)));
    };
    commands_.push_back(std::move(c));
  }

  // A window event of this area.
  void event(const runtime::EventSpec& spec) { events_.push_back(spec); }

  std::vector<Command>& commands() { return commands_; }
  const std::vector<runtime::EventSpec>& events() const { return events_; }

 private:
  std::vector<Command> commands_;
  std::vector<runtime::EventSpec> events_;
};

}  // namespace quorva::ipc
