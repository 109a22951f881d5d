// area: image
// The image runner's output as the launcher hands it over, line by line ("\n", "\r\n" and a lone "\r" end a
// line), through the progress pump, with the prompt and text helpers that read the same kind of text.
// Input: four bytes of the expected step count (little-endian), then the output.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "image/runner_io.hpp"
#include "runtime/channel.hpp"
#include "runtime/process.hpp"

namespace runner_io = quorva::image::runner_io;
using quorva::fuzz::fail;

namespace {

// A "<lora:name:weight>" tag: a name without ":" or ">", ":", a weight without ">".
bool has_lora_tag(std::string_view s) {
  for (auto open = s.find("<lora:"); open != std::string_view::npos; open = s.find("<lora:", open + 1)) {
    std::size_t i = open + 6;
    const std::size_t name = i;
    while (i < s.size() && s[i] != ':' && s[i] != '>') ++i;
    if (i == name || i >= s.size() || s[i] != ':') continue;
    const std::size_t weight = ++i;
    while (i < s.size() && s[i] != '>') ++i;
    if (i > weight && i < s.size()) return true;
  }
  return false;
}

void check_record(const quorva::image::state::ImageGenerationProgress& r, std::uint32_t total) {
  if (r.stage != "loading" && r.stage != "sampling" && r.stage != "saving") fail("a stage the runner has not");
  if (r.total_steps != total) fail("a record for another step count");
  if (r.step && *r.step > total) fail("a step past the total");
  if (r.percent && (*r.percent < 5 || *r.percent > 95)) fail("a percentage outside the runner's share");
  if (r.eta_seconds && (!std::isfinite(*r.eta_seconds) || *r.eta_seconds < 0)) fail("an impossible time left");
  if (r.eta_seconds && (r.stage != "sampling" || !r.step)) fail("a time left without a step");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  if (size < 4) return 0;
  const std::uint32_t total = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                              std::uint32_t{data[3]} << 24;
  const std::string_view output(reinterpret_cast<const char*>(data + 4), size - 4);

  auto tail = std::make_shared<runner_io::OutputTail>();
  auto [tx, rx] = quorva::runtime::make_channel<quorva::image::state::ImageGenerationProgress>(4);
  const auto pump = runner_io::pipe_generation_progress(tail, tx, total);
  std::size_t lines = 0;
  auto emit = [&](std::string_view line) {
    ++lines;
    pump.callback(line);
    while (auto record = rx.try_receive()) check_record(*record, total);
    const auto plain = runner_io::strip_ansi(line);
    if (plain.find('\x1b') != std::string::npos) fail("an escape survived");
    if (plain.size() > line.size()) fail("stripping escapes grew the line");
    if (auto direct = runner_io::parse_generation_progress_line(line, total)) {
      if (total == 0) fail("progress for a generation of no steps");
      check_record(*direct, total);
    }
  };
  std::string line;
  bool pending_cr = false;
  for (char c : output) {
    if (pending_cr) {
      pending_cr = false;
      if (c == '\n') {
        emit(line);
        line.clear();
        continue;
      }
      if (!line.empty()) {
        emit(line);
        line.clear();
      }
    }
    if (c == '\r') {
      pending_cr = true;
    } else if (c == '\n') {
      emit(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) emit(line);
  if (tail->lines().size() != std::min(lines, runner_io::kTailLines)) fail("the tail kept the wrong number of lines");

  (void)runner_io::looks_like_oom(output);
  (void)runner_io::looks_like_gpu_busy(output);
  (void)runner_io::looks_like_runner_assert(output);

  // A prompt from outside never keeps a tag that loads a file by name.
  const auto stripped = runner_io::strip_lora_tags(output);
  if (has_lora_tag(stripped)) fail("a LoRA tag survived");
  if (stripped.size() > output.size()) fail("stripping tags grew the prompt");
  return 0;
}
