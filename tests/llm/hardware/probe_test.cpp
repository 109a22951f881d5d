#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "llm/hardware/host_metrics.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/hardware/gpu_heuristics.hpp"
#include "runtime/coro_util.hpp"
#include "storage/json.hpp"
#include "support/gpu_tools.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace hw = quorva::llm::hardware;
namespace json = quorva::storage::json;
using hw::AmdDriver;
using hw::DetectedGpu;
using hw::GpuClass;
using quorva::testing::child_pids;
using quorva::testing::GpuToolDir;
using quorva::testing::run_coro;
using quorva::testing::ScopedEnv;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;

// Takes MiB, as nvidia-smi prints them, while DetectedGpu holds bytes. A free figure of 0 stands
// for "not known", which build_caps later turns into null.
DetectedGpu nvidia(std::uint64_t total_mib, std::uint64_t free_mib, std::string name) {
  return DetectedGpu{"nvidia", std::move(name), total_mib * kMiB, free_mib * kMiB, std::nullopt, GpuClass::discrete};
}

DetectedGpu rocm_gpu(std::uint64_t bytes) {
  return DetectedGpu{"amd", "", bytes, 0, AmdDriver::rocm, GpuClass::amd_discrete};
}

// Every probe test runs without a ROCm installation unless it makes one.
class ProbeTest : public ::testing::Test {
 protected:
  // Runs the coroutine to its end, so a test sees a finished record. Tools have to be installed
  // before this call.
  hw::SystemCaps probe() { return run_coro(hw::probe(tools.endpoints())); }

  // Declared before tools, so it is set up first and undone last. A ROCM_PATH inherited from the
  // developer's shell would otherwise decide the driver in the AMD tests.
  ScopedEnv no_rocm_path{"ROCM_PATH", std::nullopt};
  GpuToolDir tools;
};

}  // namespace

// ---- parsing the tools' output ----

TEST(NvidiaSmiRows, FieldsParseAsTheToolPrintsThem) {
  // Columns are total, free and name, the first two in MiB. A row stands or falls by its total: a
  // bad free figure or a missing name still gives a GPU, but a bad or zero total drops the row
  // without affecting the others.
  struct Case {
    const char* output;
    std::vector<DetectedGpu> expected;
  } cases[] = {
      {"8192, 7000, NVIDIA GeForce RTX 3070\n24576, 20000, NVIDIA GeForce RTX 4090\n",
       {nvidia(8192, 7000, "NVIDIA GeForce RTX 3070"), nvidia(24576, 20000, "NVIDIA GeForce RTX 4090")}},
      // A free field that is not a number counts as 0.
      {"8192, [N/A], Tesla T4", {nvidia(8192, 0, "Tesla T4")}},
      // A total of 0 or not a number adds nothing.
      {"0, 100, Ghost\n[N/A], 100, Ghost\n", {}},
      // Missing fields, a leading "+", surrounding white space, CRLF and blank lines.
      {"  +4096 \r\n\r\n   \n2048,1024\n", {nvidia(4096, 0, ""), nvidia(2048, 1024, "")}},
      // A negative or overflowing figure is not a number.
      {"-8192, 1, A\n99999999999999999999, 1, B\n", {}},
      // Fields past the third are ignored.
      {"1024, 512, Name, extra, more", {nvidia(1024, 512, "Name")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hw::parse_nvidia_smi_gpus(c.output), c.expected) << c.output;
  }
}

TEST(RocmSmiVram, ReconstructedLayoutGivesOneGpuPerIndex) {
  // tests/support/gpu_tools/scenarios/rocm-two-gpus, reconstructed from rocm-smi's documented layout: each
  // GPU has a total and a used line, and both contain "total".
  const std::string sample =
      quorva::testing::read_file(quorva::testing::test_source_dir() / "support/gpu_tools/scenarios/rocm-two-gpus");
  // Makes sure the sample still holds the misleading line. Without it the test would pass even if
  // a used figure could be taken for a second GPU.
  ASSERT_THAT(sample, HasSubstr("VRAM Total Used Memory (B)"));
  EXPECT_EQ(hw::parse_rocm_smi_vram(sample),
            (std::vector<DetectedGpu>{rocm_gpu(25753026560ULL), rocm_gpu(17163091968ULL)}));
}

TEST(RocmSmiVram, LinesWithoutAnIndexEachCount) {
  // The word "total" is matched in any case, but the line also needs a colon and a nonzero number
  // after it. That leaves 1000 and 2000: "Total 3000" has no colon, "nope" is no number and 0 is
  // dropped.
  EXPECT_EQ(hw::parse_rocm_smi_vram("Total: 1000\nother TOTAL: 2000\nTotal 3000\nTotal: nope\ntotal: 0\nfree: 5\n"),
            (std::vector<DetectedGpu>{rocm_gpu(1000), rocm_gpu(2000)}));
  // A repeated index keeps its first total.
  EXPECT_EQ(hw::parse_rocm_smi_vram("GPU[0] : VRAM Total Memory (B): 10\nGPU[0] : VRAM Total Memory (B): 20\n"),
            (std::vector<DetectedGpu>{rocm_gpu(10)}));
}

TEST(LspciName, TakesVendorAndProductWithoutIdsAndRevision) {
  // The description starts after the second colon, the first being part of the slot such as
  // 03:00.0. It ends before the last bracket, which holds the ids, so brackets within the product
  // name survive and the revision goes with the ids.
  struct Case {
    const char* output;
    std::optional<std::string> name;
  } cases[] = {
      {"03:00.0 VGA compatible controller [0300]: Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 "
       "XT/7900 XTX/7900M] [1002:744c] (rev c8)",
       "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX/7900M]"},
      {"c4:00.0 Display controller [0380]: Advanced Micro Devices, Inc. [AMD/ATI] Phoenix1 [Radeon 780M Graphics] "
       "[1002:15bf] (rev c2)\r\n",
       "Advanced Micro Devices, Inc. [AMD/ATI] Phoenix1 [Radeon 780M Graphics]"},
      // Not a display controller, not AMD.
      {"03:00.1 Audio device [0403]: Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 HDMI/DP Audio [1002:ab30]\n"
       "01:00.0 VGA compatible controller [0300]: NVIDIA Corporation AD102 [GeForce RTX 4090] [10de:2684]",
       std::nullopt},
      // Fewer than two colons: the whole line; no bracket: the whole description.
      {"3D controller radeon thing", "3D controller radeon thing"},
      // An empty name moves on to the next line.
      {"00:01.0 VGA compatible controller [0300]: [1002:0001] radeon\n00:02.0 VGA compatible controller: AMD Radeon "
       "Pro W7900 [1002:7448]",
       "AMD Radeon Pro W7900"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hw::gpu_heuristics::parse_amd_name_from_lspci(c.output), c.name) << c.output;
  }
}

TEST(LooksAmdIntegrated, MarkersOfApuGraphics) {
  // A name must first look like AMD and then carry a marker of built-in graphics, so "Graphics" on
  // an NVIDIA name does not count. The RX 7900M is the close call: its M follows a four-digit
  // number, while 780M and 890M are integrated.
  struct Case {
    const char* name;
    bool integrated;
  } cases[] = {
      {"Advanced Micro Devices, Inc. [AMD/ATI] Phoenix1 [Radeon 780M Graphics]", true},
      {"AMD Ryzen 7 7840U w/ Radeon Graphics", true},
      {"AMD Radeon(TM) Graphics", true},
      {"Ryzen integrated graphics", true},
      {"AMD Radeon Vega 8 Graphics", true},
      {"Radeon Vega (TM)", true},
      {"AMD Radeon 890M", true},
      {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX/7900M]", false},
      {"AMD Radeon RX 6800 XT", false},
      {"NVIDIA GeForce RTX 4090 Graphics", false},
      {"Intel Vega Graphics", false},  // "vega" alone does not make it AMD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hw::gpu_heuristics::looks_amd_integrated(c.name), c.integrated) << c.name;
  }
}

TEST(Meminfo, AvailableFigureNotBareFree) {
  // The pair holds total and available memory in bytes, converted from the kB of the file by 1024.
  // MemFree is far lower here than MemAvailable, so taking the wrong line would show.
  const auto mem = hw::parse_meminfo(
      "MemTotal:       32768000 kB\nMemFree:         1000000 kB\nMemAvailable:   20000000 kB\nCached:  9 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->first, 32768000ULL * 1024);
  EXPECT_EQ(mem->second, 20000000ULL * 1024);

  // Old kernels without MemAvailable: free plus reclaimable caches, less shared memory.
  const auto old = hw::parse_meminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\nSReclaimable: 5 kB\nShmem: 15 kB\n");
  ASSERT_TRUE(old);
  // 100 + 10 + 200 + 5 - 15 = 300 kB. Shmem is subtracted because the kernel counts it within
  // Cached although it cannot simply be dropped.
  EXPECT_EQ(old->second, 300ULL * 1024);

  // Without MemTotal there is no result at all, even though a free figure was present.
  EXPECT_FALSE(hw::parse_meminfo("MemFree: 1 kB\n"));
}

// Reads the real machine, so only relations that hold on any host can be asserted, not exact
// values.
TEST(RamAndThreads, ReadsThisHost) {
  const auto r = hw::ram_and_threads();
  EXPECT_GT(r.total_ram_bytes, 0u);
  EXPECT_GT(r.free_ram_bytes, 0u);
  EXPECT_LE(r.free_ram_bytes, r.total_ram_bytes);
  EXPECT_GE(r.cpu_threads, 1u);
}

// ---- building the record ----

TEST(BuildCaps, PrimaryIsTheLargestLastOfEqualOnes) {
  // On a tie the later entry wins, so the order in which the probe appends GPUs can change which
  // one becomes primary.
  EXPECT_EQ(hw::primary_from_list({nvidia(8192, 1, "a"), nvidia(8192, 2, "b")}).name, "b");
  EXPECT_EQ(hw::primary_from_list({nvidia(24576, 1, "a"), nvidia(8192, 2, "b")}).name, "a");
  const auto none = hw::primary_from_list({});
  EXPECT_EQ(none, DetectedGpu{});
  EXPECT_EQ(none.gpu_class, GpuClass::unknown);
}

TEST(BuildCaps, FreeNotKnownGivesUsedZeroAndNoFree) {
  // The 0 passed as free means unknown. Subtracting it would claim all 8192 MB as used, so used is
  // reported as 0 and the free fields in MB become null, while the byte field stays 0.
  const auto caps = hw::build_caps({16ULL << 30, 8ULL << 30, 8}, {nvidia(8192, 0, "Tesla T4")});
  EXPECT_EQ(caps.vram_total_mb, 8192u);
  EXPECT_EQ(caps.vram_used_mb, 0u);
  EXPECT_EQ(caps.vram_free_mb, std::nullopt);
  EXPECT_EQ(caps.gpus.at(0).vram_free_mb, std::nullopt);
  EXPECT_EQ(caps.vram_free_bytes, 0u);
}

TEST(BuildCaps, IntegratedClassesHaveNoVramView) {
  hw::SystemCaps caps;
  // Figures are passed in, yet the MB fields stay null, because an integrated GPU shares system
  // RAM and has no memory of its own to show.
  hw::populate_vram_view(caps, 4ULL << 30, 1ULL << 30, "iGPU", GpuClass::amd_integrated);
  EXPECT_EQ(caps.gpu_class, GpuClass::amd_integrated);
  EXPECT_FALSE(caps.vram_total_mb || caps.vram_used_mb || caps.vram_free_mb);
  EXPECT_EQ(caps.gpu_name, "iGPU");
  // A free figure above the total (a confused driver) gives used 0, not a wrapped number.
  hw::populate_vram_view(caps, 1ULL << 30, 2ULL << 30, "", GpuClass::discrete);
  // Used would be 1024 - 2048, which wraps in unsigned arithmetic, so it stops at 0; the free
  // figure is passed on unchanged. The same caps object is reused, which also shows that an empty
  // name clears the earlier "iGPU".
  EXPECT_EQ(caps.vram_used_mb, 0u);
  EXPECT_EQ(caps.vram_free_mb, 2048u);
  EXPECT_EQ(caps.gpu_name, std::nullopt);
}

// ---- the probe against stand-in tools ----

TEST_F(ProbeTest, HostWithoutAnyTool) {
  const auto caps = probe();
  const auto v = nlohmann::json::parse(json::to_compact(caps));
  EXPECT_EQ(v["gpus"], nlohmann::json::array());
  EXPECT_EQ(v["gpu_vendor"], "");
  EXPECT_EQ(v["gpu_class"], "unknown");
  // Unknown values are written as null keys, not left out. The lookup depends on that, since
  // operator[] on a const nlohmann::json requires the key to exist.
  for (const char* key : {"amd_driver", "gpu_name", "vram_total_mb", "vram_used_mb", "vram_free_mb"}) {
    EXPECT_TRUE(v[key].is_null()) << key;
  }
  EXPECT_EQ(v["vram_bytes"], 0);
  EXPECT_EQ(v["vram_free_bytes"], 0);
  EXPECT_EQ(v["platform"], "linux-x86_64");
  // RAM and thread figures come from the host itself and must be filled in even when no GPU tool
  // answers.
  EXPECT_GE(caps.cpu_threads, 1u);
  EXPECT_GT(caps.total_ram_bytes, 0u);
}

TEST_F(ProbeTest, TwoNvidiaGpusTheLargerIsPrimary) {
  tools.install("nvidia-smi", "nvidia-two-gpus");
  const auto caps = probe();
  ASSERT_EQ(caps.gpus.size(), 2u);
  // The index follows the order of the tool's rows, not size, so the primary GPU here is index 1.
  // Code that needs the primary cannot simply take gpus[0].
  EXPECT_EQ(caps.gpus[0].index, 0u);
  EXPECT_EQ(caps.gpus[0].vram_total_mb, 8192u);
  EXPECT_EQ(caps.gpus[1].index, 1u);
  EXPECT_EQ(caps.gpus[1].vram_free_mb, 20000u);
  EXPECT_EQ(caps.gpus[1].amd_driver, std::nullopt);
  EXPECT_EQ(caps.gpu_vendor, "nvidia");
  EXPECT_EQ(caps.vram_total_mb, 24576u);
  EXPECT_EQ(caps.vram_free_mb, 20000u);
  // Derived rather than read from the tool: 24576 - 20000 = 4576.
  EXPECT_EQ(caps.vram_used_mb, 4576u);
  EXPECT_EQ(caps.vram_bytes, 24576 * kMiB);
  EXPECT_EQ(caps.vram_free_bytes, 20000 * kMiB);
  EXPECT_EQ(caps.gpu_class, GpuClass::discrete);
  EXPECT_EQ(caps.gpu_name, "NVIDIA GeForce RTX 4090");
}

TEST_F(ProbeTest, BrokenToolsAddNothing) {
  // Covers unreadable text, a plain failure, and a tool that prints a row but exits with 3. The
  // other two tools fail as well, so any GPU in the list could only have come from the bad
  // nvidia-smi answer.
  for (const char* scenario : {"nvidia-garbage", "@fail\n", "@exit 3\n8192|7000|1192|X\n"}) {
    if (std::string(scenario).starts_with("nvidia")) tools.install("nvidia-smi", scenario);
    else tools.install_answer("nvidia-smi", scenario);
    tools.install_answer("rocm-smi", "@fail\n");
    tools.install_answer("lspci", "@fail\n");
    const auto caps = probe();
    EXPECT_TRUE(caps.gpus.empty()) << scenario;
    EXPECT_EQ(caps.gpu_class, GpuClass::unknown) << scenario;
  }
}

TEST_F(ProbeTest, RocmGpusStopTheSearch) {
  tools.install("rocm-smi", "rocm-two-gpus");
  // Would cost the whole deadline (and the list) if the probe went on to the PCI list.
  tools.install_answer("lspci", "@hang\n");
  const auto caps = probe();
  ASSERT_EQ(caps.gpus.size(), 2u);
  for (const auto& g : caps.gpus) {
    EXPECT_EQ(g.vendor, "amd");
    EXPECT_EQ(g.name, "");
    EXPECT_EQ(g.gpu_class, GpuClass::amd_discrete);
    EXPECT_EQ(g.amd_driver, AmdDriver::rocm);
    EXPECT_EQ(g.vram_free_mb, std::nullopt);
  }
  // Bytes are cut to whole MiB by the shift, giving 24560. This card is also larger than the
  // second one, so its byte count is the one expected in vram_bytes below.
  EXPECT_EQ(caps.gpus[0].vram_total_mb, 25753026560ULL >> 20);
  EXPECT_EQ(caps.vram_bytes, 25753026560ULL);
  EXPECT_EQ(caps.vram_used_mb, 0u);
  EXPECT_EQ(caps.vram_free_mb, std::nullopt);
  EXPECT_EQ(caps.amd_driver, AmdDriver::rocm);
  EXPECT_EQ(caps.gpu_name, std::nullopt);
}

TEST_F(ProbeTest, PciOnlyAmdGpuDriverChoice) {
  // A ROCm installation is looked for first, by variable or directory, and a working vulkaninfo is
  // the fallback. If neither is found the card is still listed, with no driver.
  struct Case {
    const char* label;
    bool rocm_dir;
    std::optional<std::string> rocm_path;
    const char* vulkaninfo;  // answer, or nullptr for no tool
    std::optional<AmdDriver> driver;
  } cases[] = {
      {"ROCm bin directory", true, std::nullopt, "@fail\n", AmdDriver::rocm},
      {"ROCM_PATH set but empty", false, "", nullptr, AmdDriver::rocm},
      {"vulkaninfo answers", false, std::nullopt, "vulkaninfo-radv", AmdDriver::vulkan},
      {"vulkaninfo fails", false, std::nullopt, "@fail\n", std::nullopt},
      {"no vulkaninfo", false, std::nullopt, nullptr, std::nullopt},
  };
  tools.install("lspci", "lspci-amd-discrete");
  for (const auto& c : cases) {
    // The cases share one tool directory, so each starts by clearing what the previous one made. A
    // leftover bin directory would make the later cases report rocm. Removing a path that does not
    // exist is no error.
    std::filesystem::remove_all(tools.path() / "no-rocm");
    if (c.rocm_dir) std::filesystem::create_directories(tools.path() / "no-rocm" / "bin");
    tools.remove("vulkaninfo");
    if (c.vulkaninfo != nullptr) {
      if (std::string(c.vulkaninfo).starts_with("@")) tools.install_answer("vulkaninfo", c.vulkaninfo);
      else tools.install("vulkaninfo", c.vulkaninfo);
    }
    // Lives for one pass of the loop, so the variable is back to the fixture's setting before the
    // next case. An empty string differs from nullopt here: a variable that is set counts,
    // whatever its value.
    ScopedEnv rocm_path("ROCM_PATH", c.rocm_path);
    const auto caps = probe();
    ASSERT_EQ(caps.gpus.size(), 1u) << c.label;
    EXPECT_EQ(caps.gpus[0].amd_driver, c.driver) << c.label;
    EXPECT_EQ(caps.amd_driver, c.driver) << c.label;
    EXPECT_EQ(caps.gpu_vendor, "amd") << c.label;
    EXPECT_EQ(caps.gpu_class, GpuClass::amd_discrete) << c.label;
    EXPECT_EQ(caps.gpu_name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX/7900M]")
        << c.label;
    // Total 0: no VRAM view.
    EXPECT_EQ(caps.vram_bytes, 0u) << c.label;
    // The PCI list names the card but says nothing of its memory, so the total stays 0 and the
    // figures are null even though the class is discrete.
    EXPECT_FALSE(caps.vram_total_mb || caps.vram_used_mb || caps.vram_free_mb) << c.label;
    EXPECT_EQ(caps.gpus[0].vram_total_mb, std::nullopt) << c.label;
  }
}

TEST_F(ProbeTest, ApuFromThePciList) {
  // The same lspci route as for a discrete card; only the name decides the class. The driver is
  // found in the same way too, so vulkaninfo alone gives vulkan.
  tools.install("lspci", "lspci-amd-apu");
  tools.install("vulkaninfo", "vulkaninfo-radv");
  const auto caps = probe();
  ASSERT_EQ(caps.gpus.size(), 1u);
  EXPECT_EQ(caps.gpu_class, GpuClass::amd_integrated);
  EXPECT_EQ(caps.gpu_name, "Advanced Micro Devices, Inc. [AMD/ATI] Phoenix1 [Radeon 780M Graphics]");
  EXPECT_EQ(caps.amd_driver, AmdDriver::vulkan);
}

TEST_F(ProbeTest, NvidiaStaysPrimaryBesideAPciAmdCard) {
  tools.install("nvidia-smi", "nvidia-one-gpu");
  // A failing rocm-smi does not end the search, and neither does an NVIDIA card already found, so
  // lspci still adds the AMD card.
  tools.install_answer("rocm-smi", "@fail\n");
  tools.install("lspci", "lspci-amd-discrete");
  const auto caps = probe();
  ASSERT_EQ(caps.gpus.size(), 2u);
  EXPECT_EQ(caps.gpus[0].vendor, "nvidia");
  EXPECT_EQ(caps.gpus[1].vendor, "amd");
  EXPECT_EQ(caps.gpus[1].vram_total_mb, std::nullopt);
  EXPECT_EQ(caps.gpu_vendor, "nvidia");
  EXPECT_EQ(caps.gpu_name, "NVIDIA GeForce RTX 4060");
  // The top-level driver describes the primary GPU only. The AMD card has no memory figure and
  // cannot outrank 8192 MB, so the field stays empty.
  EXPECT_EQ(caps.amd_driver, std::nullopt);
  EXPECT_EQ(caps.vram_total_mb, 8192u);
}

TEST_F(ProbeTest, NvidiaOnlyPciListAddsNothing) {
  // The lspci parser accepts AMD entries alone. Otherwise the card that nvidia-smi had already
  // reported would be listed twice.
  tools.install("nvidia-smi", "nvidia-one-gpu");
  tools.install("lspci", "lspci-nvidia-only");
  EXPECT_EQ(probe().gpus.size(), 1u);
}

TEST_F(ProbeTest, AHangingToolVoidsTheListAndIsReaped) {
  tools.install("nvidia-smi", "nvidia-two-gpus");
  tools.install_answer("rocm-smi", "@hang\n");
  auto endpoints = tools.endpoints();
  endpoints.gpu_probe_timeout = 1500ms;
  // Taken before the probe starts, so that the comparison at the end shows only children the probe
  // itself left behind.
  const auto before = child_pids();
  const auto start = std::chrono::steady_clock::now();
  const auto caps = run_coro(hw::probe(endpoints));
  const auto took = std::chrono::steady_clock::now() - start;
  // nvidia-smi had answered, but entries already found are dropped too.
  EXPECT_TRUE(caps.gpus.empty());
  EXPECT_EQ(caps.gpu_vendor, "");
  // Slightly under the limit to allow for timer differences. It shows that the probe really waited
  // on the hanging tool instead of failing early, which would also give an empty list.
  EXPECT_GE(took, 1400ms);
  // The stand-in hangs for ten minutes; a generous bound still proves the time-out ended the wait.
  EXPECT_LT(took, 1500ms + quorva::testing::scaled(15s));
  // Killed and reaped: no child (and so no zombie) left behind.
  EXPECT_EQ(child_pids(), before);
}

TEST_F(ProbeTest, LatestSnapshotFollowsTheLastProbe) {
  tools.install("nvidia-smi", "nvidia-one-gpu");
  const auto first = probe();
  // The snapshot is shared beyond this fixture, so it is compared with the probe just run, not
  // with a fixed value. Both the coroutine and the blocking form update it.
  EXPECT_EQ(hw::latest_snapshot(), first);
  tools.install("nvidia-smi", "nvidia-two-gpus");
  const auto second = hw::probe_blocking(tools.endpoints());
  EXPECT_EQ(second.gpus.size(), 2u);
  EXPECT_EQ(hw::latest_snapshot(), second);
}

TEST_F(ProbeTest, HostMetricsProbeCarriesTheVramView) {
  tools.install("nvidia-smi", "nvidia-two-gpus");
  // host_metrics_probe returns a callable, and the second pair of parentheses runs it. The sample
  // carries the class as text, where SystemCaps has an enum.
  const auto sample = hw::host_metrics_probe(tools.endpoints())();
  EXPECT_EQ(sample.vram_total_mb, 24576u);
  EXPECT_EQ(sample.vram_used_mb, 4576u);
  EXPECT_EQ(sample.vram_free_mb, 20000u);
  EXPECT_EQ(sample.gpu_class, "discrete");
  EXPECT_GT(sample.total_ram_bytes, 0u);
}

TEST_F(ProbeTest, VramListAloneHonoursItsTimeout) {
  tools.install_answer("nvidia-smi", "@hang\n");
  const auto start = std::chrono::steady_clock::now();
  // The limit is the argument given here, not gpu_probe_timeout from the endpoints. Running out of
  // time gives an empty list, the same result as finding no GPU.
  EXPECT_TRUE(run_coro(hw::probe_vram_list(tools.endpoints(), 200ms)).empty());
  // The stand-in hangs for ten minutes; a generous bound still proves the time-out ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ProbeTest, RunTextInCLocaleWithLossyText) {
  const auto script = tools.path() / "show-env";
  // Prints the locale it was started with, its arguments and the byte 0xFF, which is not valid
  // UTF-8. The expected text has U+FFFD (EF BF BD) in its place. A fixed C locale keeps tool
  // output the same for the parsers whatever the user's language.
  quorva::testing::write_file(script, "#!/bin/sh\nprintf 'LC_ALL=%s LANG=%s args=%s \\377\\n' \"$LC_ALL\" \"$LANG\" \"$*\"\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  EXPECT_EQ(run_coro(hw::run_text("show-env", {"a", "b c"}, tools.endpoints())),
            "LC_ALL=C LANG=C args=a b c \xEF\xBF\xBD\n");

  const auto failing = tools.path() / "fails";
  quorva::testing::write_file(failing, "#!/bin/sh\necho partial\nexit 1\n");
  std::filesystem::permissions(failing, std::filesystem::perms(0755));
  // Text printed before a nonzero exit is discarded, so callers never parse a partial answer. A
  // failed run and a tool that is not found look the same to them.
  EXPECT_EQ(run_coro(hw::run_text("fails", {}, tools.endpoints())), std::nullopt);
  EXPECT_EQ(run_coro(hw::run_text("missing-tool", {}, tools.endpoints())), std::nullopt);
  // A name with a slash is not looked up anywhere.
  EXPECT_EQ(run_coro(hw::run_text(script.string(), {}, tools.endpoints())), std::nullopt);
}

TEST_F(ProbeTest, OutputBeyondTheCapIsRefused) {
  const auto script = tools.path() / "chatty";
  // Writes 2000000 bytes of the digit 1, valid text with a successful exit, so length is the only
  // reason to refuse it. The result is nullopt rather than a shortened text, which could cut a
  // figure in half.
  quorva::testing::write_file(script, "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' '1'\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  EXPECT_EQ(run_coro(hw::run_text("chatty", {}, tools.endpoints())), std::nullopt);
}

TEST(RocmInstalled, VariableThenRocminfoThenBinDirectory) {
  quorva::testing::TempDir root;
  // A null pointer means the variable is not set, while an empty string means it is set, and that
  // alone is enough. The root directory by itself does not count until it holds a bin directory.
  EXPECT_FALSE(hw::rocm_installed_at(nullptr, root.path()));
  EXPECT_TRUE(hw::rocm_installed_at("", root.path()));
  std::filesystem::create_directories(root.path() / "bin");
  EXPECT_TRUE(hw::rocm_installed_at(nullptr, root.path()));
}

// ---- the record as JSON ----

TEST(SystemCapsJson, WrittenInDeclarationOrderAndReadBack) {
  // The two GPUs differ in what is known: the NVIDIA card has a free figure, giving 8192 - 7000 =
  // 1192 used, and the AMD card has none, so null is written. The larger card fills the top level,
  // hence a null amd_driver there beside "rocm" in the list.
  hw::SystemCaps caps = hw::build_caps({32ULL << 30, 20ULL << 30, 16},
                                       {nvidia(8192, 7000, "A"), rocm_gpu(4ULL << 30)});
  const std::string text = json::to_compact(caps);
  EXPECT_EQ(text,
            "{\"total_ram_bytes\":34359738368,\"free_ram_bytes\":21474836480,\"vram_bytes\":8589934592,"
            "\"vram_free_bytes\":7340032000,\"cpu_threads\":16,\"platform\":\"linux-x86_64\",\"gpu_vendor\":\"nvidia\","
            "\"vram_total_mb\":8192,\"vram_used_mb\":1192,\"gpu_name\":\"A\",\"gpu_class\":\"discrete\","
            "\"vram_free_mb\":7000,\"amd_driver\":null,\"gpus\":[{\"index\":0,\"name\":\"A\",\"vendor\":\"nvidia\","
            "\"class\":\"discrete\",\"vram_total_mb\":8192,\"vram_free_mb\":7000,\"amd_driver\":null},{\"index\":1,"
            "\"name\":\"\",\"vendor\":\"amd\",\"class\":\"amd_discrete\",\"vram_total_mb\":4096,\"vram_free_mb\":null,"
            "\"amd_driver\":\"rocm\"}]}");
  // Reading back has to restore every field, including nulls and the GPU list, both from text and
  // from an already parsed value.
  EXPECT_EQ(json::from_text<hw::SystemCaps>(text), caps);
  EXPECT_EQ(json::from_value<hw::SystemCaps>(nlohmann::json::parse(text)), caps);
}

TEST(SystemCapsJson, DefaultsAndRefusals) {
  // Unknown keys are skipped, and gpus, gpu_class and vram_free_bytes may be missing. The driver
  // is given here as an object with one null member, a second accepted spelling beside the plain
  // string. Figures are not checked against each other: free RAM of 2 exceeds the total of 1.
  const auto minimal = json::from_text<hw::SystemCaps>(
      R"({"total_ram_bytes":1,"free_ram_bytes":2,"vram_bytes":3,"cpu_threads":4,"platform":"p","gpu_vendor":"",)"
      R"("gpu_name":null,"extra":[1,2],"amd_driver":{"direct_ml":null}})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_TRUE(minimal->gpus.empty());
  EXPECT_EQ(minimal->gpu_class, GpuClass::unknown);
  EXPECT_EQ(minimal->vram_free_bytes, 0u);
  EXPECT_EQ(minimal->amd_driver, AmdDriver::direct_ml);

  // A repeated key is refused even when both values agree, and a required key is also enforced
  // inside each GPU entry, where the name is "class" and not "gpu_class". Negative numbers are
  // refused instead of wrapping to a huge unsigned value.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"total_ram_bytes":1,"free_ram_bytes":2,"vram_bytes":3,"cpu_threads":4,"gpu_vendor":""})",
       "missing field `platform`"},
      {R"({"total_ram_bytes":1,"total_ram_bytes":1,"free_ram_bytes":2,"vram_bytes":3,"cpu_threads":4,"platform":"",)"
       R"("gpu_vendor":""})",
       "duplicate field `total_ram_bytes`"},
      {R"({"total_ram_bytes":1,"free_ram_bytes":2,"vram_bytes":3,"cpu_threads":4,"platform":"","gpu_vendor":"",)"
       R"("gpu_class":"gpu"})",
       "unknown variant `gpu`, expected one of `discrete`, `amd_discrete`, `integrated`, `amd_integrated`, "
       "`unified`, `unknown`"},
      {R"({"total_ram_bytes":1,"free_ram_bytes":2,"vram_bytes":3,"cpu_threads":4,"platform":"","gpu_vendor":"",)"
       R"("gpus":[{"index":0,"name":"","vendor":"nvidia"}]})",
       "missing field `class`"},
      {R"({"total_ram_bytes":-1,"free_ram_bytes":2,"vram_bytes":3,"cpu_threads":4,"platform":"","gpu_vendor":""})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    const auto r = json::from_text<hw::SystemCaps>(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only part of the message is compared, so text around it may change, but the quoted field and
    // variant names have to stay.
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
}
