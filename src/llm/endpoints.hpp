#pragma once
// Outside places the language-model files and host-fit code reaches: hub accounts, where the GPU tools are
// looked up, where ROCm lives. Production uses the defaults; tests pass their own record.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorva::llm {

struct Endpoints {
  // The community quantiser on the model hub whose GGUF conversions several curated entries point at.
  static constexpr std::string_view kQuantiserAccount = "bartowski";

  // Directories searched for "nvidia-smi", "rocm-smi", "lspci" and "vulkaninfo", in PATH form. Empty: the
  // process's PATH at the time of the lookup.
  std::string tool_search_path;
  // Where a ROCm installation sits when "ROCM_PATH" is not set.
  std::filesystem::path rocm_root = "/opt/rocm";
  // How long one quick nvidia-smi reading may take before it counts as no answer (the tool is then killed).
  std::chrono::milliseconds gpu_query_timeout{500};
  // How long all the GPU tools of one host probe may take together; past it the probe has no GPU list.
  std::chrono::milliseconds gpu_probe_timeout{1500};

  // The model hub's web origin (its API lives there too) and the origin of its avatar pictures; neither ends
  // in "/".
  std::string hub_web_base = "https://huggingface.co";
  std::string hub_avatar_cdn = "https://cdn-avatars.huggingface.co";
  // Tests only: plain http to a loopback address for hub requests.
  bool allow_loopback_http = false;
};

}  // namespace quorva::llm
