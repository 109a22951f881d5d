/*
 * Finds a command-line tool and runs it once with a time limit and a bounded answer. A path from
 * find_tool goes to run, which checks for start failure, expiry and exit status in that order and
 * hands over output only when all three passed. Callers turn the printed figures into numbers with
 * parse_u64.
 */
#include "llm/hardware/tool_run.hpp"

#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/process.hpp"

namespace quorva::llm::hardware::tool_run {

namespace process = runtime::process;

namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts, while a directory with its execute
  // bit set is turned down by S_ISREG.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_tool(std::string_view name, const Endpoints& endpoints) {
  // A name with a slash would point outside the directory it is joined to, so only bare names are
  // looked up.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string search = endpoints.tool_search_path;
  if (search.empty()) {
    const char* env = std::getenv("PATH");
    search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view dirs = search;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

boost::asio::awaitable<ToolRun> run(std::filesystem::path program, std::vector<std::string> args, EnvChanges env,
                                    std::chrono::milliseconds timeout) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.own_process_group = true;
  // One byte over the cap tells an over-long answer from one that is exactly the cap.
  cmd.stdout_output = process::Output::collect(kOutputCap + 1);
  cmd.stderr_output = process::Output::discard();

  ToolRun result;
  auto child = co_await process::spawn(std::move(cmd));
  // The result still holds its default here, so a failed spawn is reported as not_started.
  if (!child) co_return result;
  // wait_for kills the whole group on expiry and waits for it, so no zombie or stray grandchild remains.
  auto done = co_await child->wait_for(timeout);
  if (done.timed_out) {
    result.outcome = ToolRun::Outcome::timed_out;
    co_return result;
  }
  if (!done.status.success()) {
    result.outcome = ToolRun::Outcome::failed;
    co_return result;
  }
  std::string out = child->collected_stdout();
  if (out.size() > kOutputCap) {
    result.outcome = ToolRun::Outcome::too_much_output;
    co_return result;
  }
  result.outcome = ToolRun::Outcome::ok;
  result.stdout_bytes = std::move(out);
  co_return result;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quorva::llm::hardware::tool_run
