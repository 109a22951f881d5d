/*
 * Builds the event list by appending the tray's two events to the command areas' list.
 */
#include "shell/events.hpp"

#include <set>
#include <stdexcept>
#include <string>

#include "ipc/command_table.hpp"

namespace quorva::shell::events {

std::vector<EventSpec> window_events() {
  auto all = ipc::assemble_events();
  all.push_back(kTrayPairAnotherDevice);
  all.push_back(kConfirmQuit);
  std::set<std::string_view> names;
  // The insert fails on a repeated name, so a clash throws before a list is returned.
  for (const auto& e : all)
    if (!names.insert(e.name()).second)
      throw std::logic_error("event `" + std::string(e.name()) + "` is listed twice");
  return all;
}

}  // namespace quorva::shell::events
