// area: llm
// fuzz-options: -max_len=4194304
// llama-server's streamed answers: a body cut into chunks anywhere, framed into lines, each line read by
// both stream parsers. Input: one byte n, n chunk sizes (1..256 bytes, used in turn), then the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "llm/server/protocol.hpp"
#include "storage/json.hpp"

namespace protocol = quorva::llm::server::protocol;
using quorva::fuzz::fail;

namespace {

// The lines the framer must hand out for the whole body at once: non-empty, valid UTF-8, ended by "\n".
std::vector<std::string> expected_lines(std::string_view body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = body.find('\n', start);
    if (nl == std::string_view::npos) break;
    const auto line = body.substr(start, nl - start);
    if (!line.empty() && quorva::storage::json::is_valid_utf8(line)) out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  if (size == 0) return 0;
  const std::size_t n_cuts = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* cuts = data + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + n_cuts), size - 1 - n_cuts);

  protocol::LineFramer framer;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  std::size_t turn = 0;
  while (pos < body.size()) {
    const std::size_t cut = n_cuts == 0 ? body.size() : std::size_t{cuts[turn++ % n_cuts]} + 1;
    const auto chunk = body.substr(pos, cut);
    pos += chunk.size();
    framer.feed(chunk, [&](std::string_view line) {
      lines.emplace_back(line);
      (void)protocol::parse_sse_line(line);
      const auto step = protocol::prompt_stream_step(line);
      if (step.error && !step.finish) fail("a reported failure did not end the stream");
      return true;
    });
  }
  if (lines != expected_lines(body)) fail("the lines depend on where the body was cut");
  const auto tail = body.rfind('\n');
  const std::size_t unfinished = tail == std::string_view::npos ? body.size() : body.size() - tail - 1;
  if (framer.pending() != unfinished) fail("the framer holds the wrong unfinished line");
  return 0;
}
