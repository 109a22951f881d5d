#pragma once
// The window events of the settings area's commands (ipc/commands/settings.cpp): a model's context length
// and the director, sent as the phones see them.

#include "ipc/command_list.hpp"
#include "network/events.hpp"

namespace quorva::ipc::commands::settings {

inline void add_events(CommandList& list) {
  list.event(network::events::kCtxLengthChanged);
  list.event(network::events::kDirectorStatusChanged);
}

}  // namespace quorva::ipc::commands::settings
