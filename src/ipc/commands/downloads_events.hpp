#pragma once
// The window events of the downloads area's commands (ipc/commands/downloads.cpp): a language-model
// install's course, whichever door started it.

#include "downloads/events.hpp"
#include "ipc/command_list.hpp"

namespace quorva::ipc::commands::downloads {

inline void add_events(CommandList& list) {
  namespace events = quorva::downloads::events;
  list.event(events::kInstallQueued);
  list.event(events::kInstallProgress);
  list.event(events::kInstallPaused);
  list.event(events::kInstallResumedFromStart);
  list.event(events::kInstallFailed);
  list.event(events::kInstallWarning);
  list.event(events::kInstallDone);
}

}  // namespace quorva::ipc::commands::downloads
