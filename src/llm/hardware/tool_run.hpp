#pragma once
// Running the GPU and device tools: looked up in the tool search path, started with fixed arguments in a
// process group of their own, standard output drained while they run and capped, and on time-out the
// group is killed and reaped so that a hanging tool leaves nothing behind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/endpoints.hpp"

namespace quorva::llm::hardware::tool_run {

// More standard output than this is not what any of the tools prints for our queries.
inline constexpr std::size_t kOutputCap = 1 << 20;

// The first executable regular file called `name` in the endpoints' search path (empty entries are not the
// current directory). Blocking: a few stat calls.
std::optional<std::filesystem::path> find_tool(std::string_view name, const Endpoints& endpoints);

struct ToolRun {
  enum class Outcome { not_started, timed_out, failed, too_much_output, ok };
  Outcome outcome = Outcome::not_started;
  std::string stdout_bytes;  // set when ok
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `program` (an absolute path from find_tool) with `args`; standard input and error go to the null
// device. Runs on the awaiting coroutine's executor without blocking it.
boost::asio::awaitable<ToolRun> run(std::filesystem::path program, std::vector<std::string> args, EnvChanges env,
                                    std::chrono::milliseconds timeout);

// An unsigned 64-bit decimal with an optional leading "+" (as the GPU tools print figures); nothing for
// anything else or an overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace quorva::llm::hardware::tool_run
