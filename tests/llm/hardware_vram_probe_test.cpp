/*
 * Checks how a memory figure is obtained from nvidia-smi. The parser is tested alone first, on
 * literal output text. The query tests then install a scripted tool in the fixture's GpuToolDir
 * and pass tools.endpoints() to each call, so the answer comes from the tool the test chose. An
 * unusable answer is expected as nullopt, never as an error or a zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "llm/vram_probe.hpp"
#include "runtime/coro_util.hpp"
#include "support/gpu_tools.hpp"

namespace vp = quorva::llm::vram_probe;
using quorva::testing::child_pids;
using quorva::testing::GpuToolDir;
using quorva::testing::run_coro;
using namespace std::chrono_literals;

// The two long figures sit on either side of the 64-bit limit: 2^64 - 1 is read in full, while
// 2^64 gives no value instead of wrapping to 0.
TEST(LargestNumberLine, OneNumberPerLine) {
  struct Case {
    const char* output;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"8000\n24000\n", 24000},
      {"24000\r\n8000", 24000},
      {"  +512  \n", 512},
      {"[N/A]\n4096\n", 4096},    // a line that is not a number is skipped
      {"[N/A]\n[Not Supported]\n", std::nullopt},
      {"8192, 7000\n", std::nullopt},  // two fields on a line are not a number
      {"+\n-\n-5\n\n", std::nullopt},
      {"18446744073709551616\n", std::nullopt},  // overflow
      {"18446744073709551615\n", 18446744073709551615ULL},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vp::largest_number_line(c.output), c.value) << c.output;
  }
}

class NvidiaSmiQuery : public ::testing::Test {
 protected:
  GpuToolDir tools;
};

TEST_F(NvidiaSmiQuery, LargestFigureOverAllGpus) {
  tools.install("nvidia-smi", "nvidia-two-gpus");
  EXPECT_EQ(vp::try_nvidia_smi("memory.free", GpuToolDir::kQueryTimeout, tools.endpoints()), 20000u);
  EXPECT_EQ(vp::try_nvidia_smi("memory.total", GpuToolDir::kQueryTimeout, tools.endpoints()), 24576u);
  // The asynchronous form on the caller's executor answers the same.
  EXPECT_EQ(run_coro(vp::query_nvidia_smi("memory.free", GpuToolDir::kQueryTimeout, tools.endpoints())), 20000u);
}

// Two rows hold a good number that must still be refused: 7000 comes with exit status 3, and 4096
// follows a byte that is not UTF-8, which spoils the whole output and not just its own line.
TEST_F(NvidiaSmiQuery, NoReadingCases) {
  struct Case {
    const char* label;
    const char* answer;  // nullptr: no tool at all
    const char* fields;
  } cases[] = {
      {"no tool", nullptr, "memory.free"},
      {"two fields per line", "8192|7000|1192|A\n", "memory.total,memory.free"},
      {"unknown field", "8192|7000|1192|A\n", "memory.bogus"},
      {"driver not loaded", "@fail\n", "memory.free"},
      {"non-zero exit after numbers", "@exit 3\n8192|7000|1192|A\n", "memory.free"},
      {"not UTF-8", "@raw\n\377\n4096\n", "memory.free"},
  };
  for (const auto& c : cases) {
    // Removing the tool first keeps an earlier row's answer from serving a later one.
    tools.remove("nvidia-smi");
    if (c.answer != nullptr) tools.install_answer("nvidia-smi", c.answer);
    EXPECT_EQ(vp::try_nvidia_smi(c.fields, GpuToolDir::kQueryTimeout, tools.endpoints()), std::nullopt) << c.label;
  }
}

TEST_F(NvidiaSmiQuery, MissingToolAnswersAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vp::try_nvidia_smi("memory.free", GpuToolDir::kQueryTimeout, tools.endpoints()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, GpuToolDir::kQueryTimeout / 2);  // not at the time-out
}

TEST_F(NvidiaSmiQuery, HangingToolIsKilledAndReapedAtTheTimeout) {
  tools.install_answer("nvidia-smi", "@hang\n");
  // Taken before the query, so children that already existed do not count as leftovers.
  const auto before = child_pids();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vp::try_nvidia_smi("memory.free", 500ms, tools.endpoints()), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // Allows 10 ms of slack below the 500 ms time-out.
  EXPECT_GE(took, 490ms);
  EXPECT_LT(took, 30s);  // the time-out, not the tool's ten minutes
  EXPECT_EQ(child_pids(), before);
}
