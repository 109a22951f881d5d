#pragma once
// The command table's contract with the front end, as JSON: every command's name, kind and arguments, the
// IpcError kinds and the causes a browsing error or a failed write may name, and every window event with its
// payload's forms and members. Written at build time; the front end's tests hold its typed commands and events
// against it.
//
//   {"commands":[{"name":"hf_search","kind":"async",
//                 "args":[{"key":"query","type":"string","optional":false}, ...]}, ...],
//    "ipcErrorKinds":["not_implemented", ...],
//    "ipcErrorCauses":["needs_approval", ...],
//    "events":[{"name":"model_install:queued","payload":["object"],
//               "keys":[{"key":"id","optional":false}, ...]}, ...]}

#include <span>
#include <string>

#include "ipc/command_list.hpp"
#include "runtime/event_spec.hpp"

namespace quorva::ipc::contract {

// `commands` in registration order, `events` as given; the text ends with a newline.
std::string write(std::span<const CommandInfo> commands, std::span<const runtime::EventSpec> events = {});

}  // namespace quorva::ipc::contract
