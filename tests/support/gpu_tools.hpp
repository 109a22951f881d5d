#pragma once
// A tool directory for the hardware probe: the stand-ins of tests/support/gpu_tools copied in under their
// real names, each with its answer beside it, and endpoints that search only this directory (and a ROCm
// root that does not exist).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "llm/endpoints.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {

class GpuToolDir {
 public:
  GpuToolDir();

  // The endpoints' nvidia-smi time-out: the stand-in is a shell script, which a loaded machine can keep from
  // answering within the product's half second. A "@hang" answer costs this much.
  static constexpr std::chrono::milliseconds kQueryTimeout{5000};
  // The endpoints' time-out for a whole host probe, which may run all four stand-ins one after the other; a
  // hanging tool in a probe costs this much.
  static constexpr std::chrono::milliseconds kProbeTimeout{20000};

  const std::filesystem::path& path() const { return dir_.path(); }
  llm::Endpoints endpoints() const;

  // Puts the stand-in for `tool` ("nvidia-smi", "rocm-smi", "lspci", "vulkaninfo") here, answering with the
  // scenario file tests/support/gpu_tools/scenarios/<scenario>.
  void install(std::string_view tool, std::string_view scenario);
  // ... or with `answer` as its answer file ("@hang", "@fail", GPU lines for nvidia-smi, output text).
  void install_answer(std::string_view tool, std::string_view answer);
  // Changes the answer of an installed tool.
  void set_answer(std::string_view tool, std::string_view answer);
  void remove(std::string_view tool);

 private:
  TempDir dir_;
};

// Children of this process (every thread), from /proc.
std::vector<int> child_pids();

}  // namespace quorva::testing
