#pragma once
// The global sampling and launch settings (live cells beside the record, told to the phones) and a model's
// context length, with the restart of the active model that a new length needs.

#include <cstdint>
#include <string>

#include "storage/json.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::settings::generation {

// The answer of get_ctx_length and set_ctx_length.
struct CtxLengthDto {
  std::string model_id;
  std::uint32_t ctx_length = 0;
  std::uint64_t ram_estimate_bytes = 0;

  friend bool operator==(const CtxLengthDto&, const CtxLengthDto&) = default;

  // {"model_id", "ctx_length", "ram_estimate_bytes"}
  void write(storage::json::Writer& w) const;
};

// Adds get/set_active_sampling, get/set_active_runtime and get/set_ctx_length.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::settings::generation
