#pragma once
// What a llama-server child receives: its argument list and the GPU-visibility variables of its
// environment, and which vision projector goes with a model. Nothing here starts a process or fails:
// whatever cannot be used leaves its flag or variable out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/hardware/system_caps.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/server/engine_endpoints.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/process.hpp"

namespace quorva::llm::server::spawn::argv {

inline constexpr std::uint32_t kDefaultContext = 4096;
inline constexpr std::uint32_t kMinContext = 512;
inline constexpr std::uint32_t kAllGpuLayers = 999;
inline constexpr std::uint32_t kMinBatchSize = 32;

// The three GPU-visibility variables, in the order they are always handled.
inline constexpr std::string_view kCudaVisible = "CUDA_VISIBLE_DEVICES";
inline constexpr std::string_view kHipVisible = "HIP_VISIBLE_DEVICES";
inline constexpr std::string_view kVulkanVisible = "GGML_VK_VISIBLE_DEVICES";

// The context length a start passes with "-c".
std::uint32_t context_arg(const RuntimeOverrides& overrides);

// The complete argument list (the program not included). Paths are passed as the file system's own bytes,
// never as lossy text, so a file whose name is not UTF-8 is the file the server opens. Reads the model's
// metadata and may write its tool-aware template file.
std::vector<std::string> build_spawn_args_with_overrides(const std::filesystem::path& model_path,
                                                         const std::optional<std::filesystem::path>& mmproj_path,
                                                         const RuntimeOverrides& overrides,
                                                         std::uint16_t port = kEnginePort);

// The paths among the arguments: the values of "-m", "--mmproj" and "--chat-template-file", in order, as
// lossy UTF-8 text (the form in which the server's standard error quotes them back).
std::vector<std::string> path_arguments(const std::vector<std::string>& args);

// The trimmed "--tensor-split" value when the text passes the check; nothing otherwise.
std::optional<std::string> tensor_split_arg(std::string_view text);

// Shortest decimal text that reads back as the same f32, never in exponent notation.
std::string float_arg(float value);

// The chat-template flag and its value ("--chat-template-file" or "--chat-template"), or nothing.
std::optional<std::pair<std::string, std::string>> pick_chat_template_flag(const std::filesystem::path& model_path);

// Environment changes for the child: a value sets the variable, nothing removes it. Always names all three
// variables. `snapshot` is the latest hardware probe (nothing before the first one).
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
EnvChanges gpu_visibility_env(const RuntimeOverrides& overrides,
                              const std::optional<hardware::SystemCaps>& snapshot);

// gpu_visibility_env with the latest snapshot, applied to the command's environment.
void apply_gpu_visibility_env(runtime::process::Command& command, const RuntimeOverrides& overrides);

// The sidecar's projector when it exists and pairs with the model.
std::optional<std::filesystem::path> sanitized_sidecar_mmproj(
    const std::filesystem::path& model_path, const std::optional<sidecar::ModelSidecar>& sidecar);

// A pairing "mmproj*.gguf" file beside the model: the first by name holding "f16", "f32" or "bf16", else
// the first by name.
std::optional<std::filesystem::path> autodetect_sibling_mmproj(const std::filesystem::path& model_path);

// The projector of a start: the sidecar's, else a sibling, else none.
std::optional<std::filesystem::path> choose_mmproj(const std::filesystem::path& model_path,
                                                   const std::optional<sidecar::ModelSidecar>& sidecar);

}  // namespace quorva::llm::server::spawn::argv
