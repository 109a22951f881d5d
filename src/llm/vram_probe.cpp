/*
 * Asks nvidia-smi for one figure per GPU and reduces its text output to the largest number. The
 * coroutine does the work: it finds the tool, runs it with a time limit, checks the output and
 * passes it to the line parser. The blocking variant drives that same coroutine to its end on the
 * calling thread, so both give the same answer. A failed step ends in an empty result.
 */
#include "llm/vram_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include "llm/hardware/tool_run.hpp"
#include "llm/metadata/filename.hpp"
#include "storage/json.hpp"

namespace quorva::llm::vram_probe {

namespace tool_run = hardware::tool_run;
using tool_run::parse_u64;

namespace {


}  // namespace

// With "8192\n24576\n" the result is 24576; a line that parse_u64 refuses is passed over and
// leaves the best so far untouched.
std::optional<std::uint64_t> largest_number_line(std::string_view output) {
  std::optional<std::uint64_t> best;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    // Without a newline the rest becomes empty, which ends the loop after a last unterminated
    // line.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    // A reading of 0 still sets the result, so zero and no reading stay distinct.
    if (auto n = parse_u64(metadata::filename::trim(line))) best = std::max(best.value_or(0), *n);
  }
  return best;
}

boost::asio::awaitable<std::optional<std::uint64_t>> query_nvidia_smi(std::string fields,
                                                                      std::chrono::milliseconds timeout,
                                                                      Endpoints endpoints) {
  auto program = tool_run::find_tool("nvidia-smi", endpoints);
  if (!program) co_return std::nullopt;
  std::vector<std::string> args{"--query-gpu=" + fields, "--format=csv,noheader,nounits"};
  auto run = co_await tool_run::run(*program, std::move(args), {}, timeout);
  if (run.outcome != tool_run::ToolRun::Outcome::ok) co_return std::nullopt;
  if (!storage::json::is_valid_utf8(run.stdout_bytes)) co_return std::nullopt;
  co_return largest_number_line(run.stdout_bytes);
}

std::optional<std::uint64_t> try_nvidia_smi(std::string_view fields, std::chrono::milliseconds timeout,
                                            const Endpoints& endpoints) {
  // A private context on this thread: the child's pipe and exit watch live here, so the call needs no
  // worker of the run time and cannot wait behind one.
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, query_nvidia_smi(std::string(fields), timeout, endpoints),
                                      boost::asio::use_future);
  // Returns once the coroutine has finished, so the future below is already ready and get() does
  // not wait.
  ctx.run();
  return result.get();
}

}  // namespace quorva::llm::vram_probe
