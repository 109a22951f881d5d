#include "system/hostname.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics/text.hpp"

extern char** environ;

namespace quorva::system::hostname {
namespace {

namespace text = diagnostics::text;

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string from_machine_info(const std::filesystem::path& path) {
  const auto content = read_utf8_file(path);
  if (!content) return {};
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    const auto value = text::trim(strip_quotes(line.substr(kKey.size())));
    if (!value.empty()) return std::string(value);
  }
  return {};
}

std::string from_hostname_file(const std::filesystem::path& path) {
  const auto content = read_utf8_file(path);
  return content ? std::string(text::trim(*content)) : std::string{};
}

// Runs the program without arguments and returns its standard output; none when it cannot be started or
// does not finish in time. The exit status does not matter.
std::optional<std::string> run_program(const std::string& program, std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  std::string output;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    output.append(buf, static_cast<std::size_t>(n));
    if (output.size() > 64 * 1024) break;  // no host name is this long
  }
  ::close(pipe_fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return std::nullopt;
  return output;
}

std::string from_program(const HostnameSources& sources) {
  if (sources.hostname_program.empty()) return {};
  const auto output = run_program(sources.hostname_program, sources.program_timeout);
  if (!output || !text::is_valid_utf8(*output)) return {};
  return std::string(text::trim(*output));
}

std::string from_environment(const std::string& name) {
  if (name.empty()) return {};
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return {};
  return value;  // white space alone is a candidate here
}

}  // namespace

std::string clean(std::string_view candidate) {
  std::string_view s = text::trim(candidate);
  if (s.starts_with('@')) s.remove_prefix(1);
  s = s.substr(0, s.find('@'));
  s = s.substr(0, s.find('.'));
  std::string out;
  for (std::size_t i = 0; i < s.size() && out.size() < 64;) {
    const auto d = text::decode(s, i);
    if (!(d.valid && (d.code_point < 0x20 || d.code_point == 0x7F))) out.append(s.substr(i, d.length));
    i += d.length;
  }
  const auto trimmed = text::trim(out);
  return trimmed.empty() ? std::string(kFallbackName) : std::string(trimmed);
}

std::string device_hostname() { return device_hostname(HostnameSources{}); }

std::string device_hostname(const HostnameSources& sources) {
  try {
    std::string candidate = from_machine_info(sources.machine_info);
    if (candidate.empty()) candidate = from_hostname_file(sources.hostname_file);
    if (candidate.empty()) candidate = from_program(sources);
    if (candidate.empty()) candidate = from_environment(sources.env_var);
    return clean(candidate);
  } catch (...) {
    return std::string(kFallbackName);
  }
}

}  // namespace quorva::system::hostname
