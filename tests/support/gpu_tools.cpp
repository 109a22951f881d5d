/*
 * Puts fake GPU tools into a temporary directory and lists this process's children. A tool is two
 * files there, the copied script and its `.answer`. install reads a scenario and hands its text to
 * install_answer, which ends in set_answer, so an answer can later be swapped without copying the
 * script again.
 */
#include "support/gpu_tools.hpp"
#include "support/paths.hpp"
#include "support/time_scale.hpp"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorva::testing {

namespace fs = std::filesystem;

namespace {

fs::path standin_source(std::string_view name) { return testing::test_source_dir() / "support" / "gpu_tools" / name; }

}  // namespace

GpuToolDir::GpuToolDir() = default;

llm::Endpoints GpuToolDir::endpoints() const {
  llm::Endpoints e;
  e.tool_search_path = path().string();
  // Nothing here creates this path, so a ROCm installation on the machine stays out of the probe.
  e.rocm_root = path() / "no-rocm";
  e.gpu_query_timeout = scaled(kQueryTimeout);
  e.gpu_probe_timeout = scaled(kProbeTimeout);
  return e;
}

void GpuToolDir::install_answer(std::string_view tool, std::string_view answer) {
  const fs::path target = path() / tool;
  // Copied, so that the mode does not depend on how the checkout kept the executable bit.
  write_file(target, read_file(standin_source(tool)));
  fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
  set_answer(tool, answer);
}

void GpuToolDir::install(std::string_view tool, std::string_view scenario) {
  const fs::path source = standin_source("scenarios") / scenario;
  if (!fs::exists(source)) throw std::runtime_error("no scenario " + source.string());
  install_answer(tool, read_file(source));
}

void GpuToolDir::set_answer(std::string_view tool, std::string_view answer) {
  // Written beside and renamed, so a tool running right now reads either the old or the new answer.
  const fs::path final_path = path() / (std::string(tool) + ".answer");
  // In the same directory as the final file, hence on the same file system, as a replacing rename
  // requires.
  const fs::path temp = path() / (std::string(tool) + ".answer.tmp");
  write_file(temp, answer);
  fs::rename(temp, final_path);
}

void GpuToolDir::remove(std::string_view tool) {
  fs::remove(path() / tool);
  fs::remove(path() / (std::string(tool) + ".answer"));
}

std::vector<int> child_pids() {
  std::vector<int> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    // The kernel lists a child under the thread that started it, so every thread's file is read. A
    // thread that ended meanwhile adds nothing.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    int pid = 0;
    while (in >> pid) out.push_back(pid);
  }
  ::closedir(tasks);
  return out;
}

}  // namespace quorva::testing
