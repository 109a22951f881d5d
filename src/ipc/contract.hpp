#pragma once
// The command table's contract with the front end, as JSON: every command's name, kind and arguments, and
// the IpcError kinds. Written at build time; the front end's tests hold its typed commands against it.
//
//   {"commands":[{"name":"hf_search","kind":"async",
//                 "args":[{"key":"query","type":"string","optional":false}, ...]}, ...],
//    "ipcErrorKinds":["not_implemented", ...]}

#include <span>
#include <string>

#include "ipc/command_list.hpp"

namespace quorva::ipc::contract {

// `commands` in registration order; the text ends with a newline.
std::string write(std::span<const CommandInfo> commands);

}  // namespace quorva::ipc::contract
