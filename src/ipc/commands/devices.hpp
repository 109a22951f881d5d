#pragma once
// Paired phones and blocked phone keys.

#include <string>
#include <string_view>

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::devices {

inline constexpr std::size_t kMaxDisplayNameChars = 64;
inline constexpr std::size_t kMaxFingerprintBytes = 64;

// A phone's new name as stored: line breaks and other C0 controls, DEL, U+2028 and U+2029 dropped, white
// space trimmed and each inner run of it made one space, then cut to 64 characters (not trimmed again).
// Empty when nothing is left.
std::string sanitise_display_name(std::string_view name);

// Adds this area's 6 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::devices
