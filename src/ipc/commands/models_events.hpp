#pragma once
// The window events of the models area's commands (ipc/commands/models.cpp and models/): the installed
// list, the active model and a model's projector.

#include "ipc/command_list.hpp"
#include "llm/events.hpp"

namespace quorva::ipc::commands::models {

inline void add_events(CommandList& list) {
  namespace events = llm::events;
  list.event(events::kModelListChanged);
  list.event(events::kActiveModelChanged);
  list.event(events::kMmprojInstallStarted);
  list.event(events::kMmprojInstallProgress);
  list.event(events::kMmprojInstallDone);
  list.event(events::kMmprojInstallFailed);
}

}  // namespace quorva::ipc::commands::models
