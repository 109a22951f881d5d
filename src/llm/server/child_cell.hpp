#pragma once
// The slot of the one llama-server child the application owns. Whoever replaces the child holds the slot
// from taking the old one out until the new one is stored.

#include <optional>

#include "runtime/cells.hpp"
#include "runtime/process.hpp"

namespace quorva::llm::server {

using ChildCell = runtime::SharedMutex<std::optional<runtime::process::Child>>;

}  // namespace quorva::llm::server
