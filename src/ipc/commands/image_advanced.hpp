#pragma once
// One image model's own settings: its overrides (cleaned before they are stored, so the sidecar holds only
// well-formed values whatever the window sends), and the LoRAs and VAE files that suit it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "image/sidecar.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::image_advanced {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::image_advanced";
inline constexpr std::size_t kMaxSamplerBytes = 64;
inline constexpr std::size_t kMaxVaeBytes = 256;
inline constexpr std::size_t kMaxNegativeChars = 500;
inline constexpr std::size_t kMaxLoraStack = 8;

// sampler: trimmed, 1..64 bytes of ASCII letters, digits, "+", "-", ".", "_", else absent; vae_override:
// trimmed, 1..256 bytes, no "/", "\", ".." or control character, else absent; negative_prompt: its first
// 500 characters trimmed, absent when empty; lora_stacks: at most 8 entries with a valid id (1..512 bytes,
// no control character, not trimmed), a repeated id updating the earlier entry's strength in place. The
// numbers pass unchanged.
image::sidecar::ImageModelOverrides sanitise_overrides(image::sidecar::ImageModelOverrides overrides);

// The path's last component as UTF-8 text; none without one or when it is not valid UTF-8.
std::optional<std::string> filename_label(const std::filesystem::path& path);

// Adds get_image_model_overrides, set_image_model_overrides, list_compatible_loras and list_compatible_vaes.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::image_advanced
