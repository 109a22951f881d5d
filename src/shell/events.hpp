#pragma once
// The shell's window events: the tray's requests that the page answers.

#include <vector>

#include "runtime/event_spec.hpp"

namespace quorva::shell::events {

using runtime::EventSpec;
using runtime::Payload;

// The tray's "Pair another device": the page opens pairing.
inline constexpr EventSpec kTrayPairAnotherDevice{"tray:pair_another_device", Payload::null};
// The tray's "Quit" while quitting asks first: the page asks, then calls confirmed_quit.
inline constexpr EventSpec kConfirmQuit{"confirm:quit", Payload::null};

// Every event the page hears: the command areas' (ipc::assemble_events) and the shell's own, each once.
// Throws std::logic_error when a name is listed twice.
std::vector<EventSpec> window_events();

}  // namespace quorva::shell::events
