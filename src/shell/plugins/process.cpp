/*
 * Settles the argument list, runs the blocking teardowns, flushes the log and only then tries the
 * exec. A successful exec never comes back, so whatever must happen before the switch has to stand
 * above that call.
 */
#include "shell/plugins/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "diagnostics/log.hpp"
#include "image/runner/server_supervisor.hpp"

namespace quorva::shell::plugins::process {

// Splits on the NUL after each argument: "app\0--x\0" gives {"app", "--x"}, and two NULs in a row
// keep an empty argument.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : bytes) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::string restart(const QuitDownloads& downloads, const llm::engine::status::ServerChildSlot& llama_server_child,
                    image::ImageContext& image, ShellControl& control, std::vector<std::string> argv,
                    ExecFn exec) {
  if (argv.empty()) argv = own_command_line();
  if (argv.empty()) argv.push_back(kSelfExe);
  pause_downloads_blocking(downloads);
  llm::engine::status::kill_server_child_blocking(llama_server_child);
  image::runner::server_supervisor::teardown_blocking(image);
  log::info("quorva_desktop_lib::shell::plugins::process", "restarting the application");
  control.flush_log();

  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // These pointers lead into argv's own strings, so argv must stay unchanged until the exec. execv
  // finds the end by the null pointer.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (!exec) exec = [](const char* path, char* const args[]) { return ::execv(path, args); };
  exec(kSelfExe, raw.data());
  // Saved at once, since building the message may overwrite errno.
  const int err = errno;
  return std::string("restart failed: ") + std::strerror(err);
}

}  // namespace quorva::shell::plugins::process
