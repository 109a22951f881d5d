/*
 * Builds one host record from RAM figures, the CPU count and a GPU list scraped from command-line
 * tools. Both probe entry points run the same coroutine: it gathers the facts that may block, runs
 * the tools one after another against a single deadline, picks the primary GPU and stores a copy
 * in a process-wide cell under a lock. An expired deadline voids the whole GPU list, while a tool
 * that is absent or fails merely adds nothing. Either way the RAM and CPU figures still reach the
 * record.
 */
#include "llm/hardware/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "llm/hardware/gpu_heuristics.hpp"
#include "llm/hardware/tool_run.hpp"
#include "llm/metadata/filename.hpp"
#include "runtime/blocking.hpp"

namespace quorva::llm::hardware {

using metadata::filename::ascii_lower;
using metadata::filename::lossy_utf8;
using metadata::filename::trim;
using tool_run::parse_u64;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;

// Saturates instead of wrapping, so an absurd figure from a tool stays huge rather than turning
// into a small one.
std::uint64_t mib_to_bytes(std::uint64_t mib) {
  return mib > std::numeric_limits<std::uint64_t>::max() / kMiB ? std::numeric_limits<std::uint64_t>::max()
                                                                 : mib * kMiB;
}

// Rust's lines(): split at "\n", a "\r" before it dropped, no empty piece after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}


// Text that is not a number, such as a placeholder for an unavailable value, becomes 0, which the
// callers treat as unknown.
std::uint64_t parse_or_zero(std::string_view text) { return parse_u64(trim(text)).value_or(0); }

// "GPU[3]" at the start of a rocm-smi line.
std::optional<std::uint64_t> rocm_gpu_index(std::string_view line) {
  line = trim(line);
  if (!line.starts_with("GPU[")) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The prefix is 4 characters long, so for "GPU[3]" the bracket is at 5 and substr(4, 1) yields
  // "3".
  return parse_u64(line.substr(4, close - 4));
}

std::string platform_text() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "x86";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view arch = "riscv64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return "linux-" + std::string(arch);
}

// ---- the latest snapshot ----

struct LatestProbe {
  // Guards caps: finish_probe takes it exclusively, latest_snapshot shared.
  std::shared_mutex mutex;
  std::optional<SystemCaps> caps;
};

LatestProbe& latest_probe() {
  static LatestProbe* cell = new LatestProbe();  // never destroyed: probes may finish during exit
  return *cell;
}

// ---- tools ----

struct ToolPaths {
  // An empty path means the tool was not found; text_before then returns no text, which does not
  // count as expiry.
  std::optional<std::filesystem::path> nvidia_smi;
  std::optional<std::filesystem::path> rocm_smi;
  std::optional<std::filesystem::path> lspci;
  std::optional<std::filesystem::path> vulkaninfo;
  bool rocm_installed = false;
};

ToolPaths locate_tools(const Endpoints& endpoints) {
  ToolPaths t;
  t.nvidia_smi = tool_run::find_tool("nvidia-smi", endpoints);
  t.rocm_smi = tool_run::find_tool("rocm-smi", endpoints);
  t.lspci = tool_run::find_tool("lspci", endpoints);
  t.vulkaninfo = tool_run::find_tool("vulkaninfo", endpoints);
  t.rocm_installed = rocm_installed_at(std::getenv("ROCM_PATH"), endpoints.rocm_root);
  return t;
}

// Everything that touches the file system before the tools start, bundled so that it can run as
// one blocking job.
struct HostFacts {
  RamAndThreads ram;
  ToolPaths tools;
};

HostFacts gather_host_facts(const Endpoints& endpoints) { return {ram_and_threads(), locate_tools(endpoints)}; }

struct ToolText {
  bool expired = false;  // the deadline passed: the whole GPU list is void
  std::optional<std::string> text;
};

// The program is taken by reference and used after the coroutine starts, so the caller must keep
// the path alive until the await ends.
boost::asio::awaitable<ToolText> text_before(const std::optional<std::filesystem::path>& program,
                                             std::vector<std::string> args, Clock::time_point deadline) {
  const auto now = Clock::now();
  // Tested before the missing-program case, so a passed deadline voids the list even when the next
  // tool is not installed.
  if (now >= deadline) co_return ToolText{true, std::nullopt};
  if (!program) co_return ToolText{};
  // Rounded up so that a tool is never cut off before the deadline itself.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  // The parsers look for fixed English words and plain digits; the C locale keeps translated
  // output away from them.
  tool_run::EnvChanges env;
  env.emplace_back("LC_ALL", std::string("C"));
  env.emplace_back("LANG", std::string("C"));
  auto run = co_await tool_run::run(*program, std::move(args), std::move(env), left);
  switch (run.outcome) {
    case tool_run::ToolRun::Outcome::timed_out: co_return ToolText{true, std::nullopt};
    case tool_run::ToolRun::Outcome::ok: co_return ToolText{false, lossy_utf8(run.stdout_bytes)};
    // A tool that fails for another reason than time gives no text and leaves expired false, so
    // detection goes on to the next tool.
    default: co_return ToolText{};
  }
}

// Runs the tools one after the other; nothing when the deadline passed.
boost::asio::awaitable<std::optional<std::vector<DetectedGpu>>> detect_gpus(const ToolPaths& tools,
                                                                           Clock::time_point deadline) {
  std::vector<DetectedGpu> list;

  // Argument lists are named locals: g++ 12 miscompiles braced lists of literals inside a co_await.
  std::vector<std::string> nvidia_args{"--query-gpu=memory.total,memory.free,name", "--format=csv,noheader,nounits"};
  auto nvidia = co_await text_before(tools.nvidia_smi, std::move(nvidia_args), deadline);
  if (nvidia.expired) co_return std::nullopt;
  if (nvidia.text) list = parse_nvidia_smi_gpus(*nvidia.text);

  std::vector<std::string> rocm_args{"--showmeminfo", "vram"};
  auto rocm = co_await text_before(tools.rocm_smi, std::move(rocm_args), deadline);
  if (rocm.expired) co_return std::nullopt;
  if (rocm.text) {
    auto amd = parse_rocm_smi_vram(*rocm.text);
    list.insert(list.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
  }
  // An AMD entry from rocm-smi ends the search here; lspci would list the same card again, without
  // its memory size.
  if (std::any_of(list.begin(), list.end(), [](const DetectedGpu& g) { return g.vendor == "amd"; })) co_return list;

  std::vector<std::string> pci_args{"-nn"};
  auto pci = co_await text_before(tools.lspci, std::move(pci_args), deadline);
  if (pci.expired) co_return std::nullopt;
  if (!pci.text) co_return list;
  auto name = gpu_heuristics::parse_amd_name_from_lspci(*pci.text);
  if (!name) co_return list;

  // The PCI list has no memory figures, so both byte counts keep their defaults and this entry
  // serves mainly to give a name, class and driver.
  DetectedGpu gpu;
  gpu.vendor = "amd";
  gpu.gpu_class = gpu_heuristics::looks_amd_integrated(*name) ? GpuClass::amd_integrated : GpuClass::amd_discrete;
  // An installed ROCm decides the driver without running another tool. Otherwise a successful
  // vulkaninfo run is enough, whatever it prints, and if that fails too the driver stays unset.
  if (tools.rocm_installed) {
    gpu.amd_driver = AmdDriver::rocm;
  } else {
    std::vector<std::string> vulkan_args{"--summary"};
    auto vulkan = co_await text_before(tools.vulkaninfo, std::move(vulkan_args), deadline);
    if (vulkan.expired) co_return std::nullopt;
    if (vulkan.text) gpu.amd_driver = AmdDriver::vulkan;
  }
  gpu.name = std::move(*name);
  list.push_back(std::move(gpu));
  co_return list;
}

// The record is built before the lock is taken, so readers wait only for the copy. When probes
// overlap, the last one to get here determines the snapshot.
SystemCaps finish_probe(const RamAndThreads& ram, const std::vector<DetectedGpu>& gpus) {
  SystemCaps caps = build_caps(ram, gpus);
  auto& cell = latest_probe();
  std::unique_lock lock(cell.mutex);
  cell.caps = caps;
  return caps;
}

boost::asio::awaitable<SystemCaps> probe_impl(Endpoints endpoints, bool may_block) {
  // Not a conditional expression around the co_await: g++ 12 destroys its temporaries twice.
  HostFacts facts;
  // The flag only decides where the file reads and tool search run: directly on this thread, or on
  // the blocking pool. The lambda may refer to endpoints because the coroutine frame holds it
  // throughout the await.
  if (may_block) facts = gather_host_facts(endpoints);
  else facts = co_await runtime::blocking([&] { return gather_host_facts(endpoints); });
  // The clock starts after the facts are in, so a slow tool search does not use up the tools'
  // time. An expired list turns into an empty one.
  auto gpus = co_await detect_gpus(facts.tools, Clock::now() + endpoints.gpu_probe_timeout);
  co_return finish_probe(facts.ram, gpus.value_or(std::vector<DetectedGpu>{}));
}

// Drives a coroutine to its end on a private io_context. run() returns once no work is left, and
// get() then hands over the result or rethrows the exception the task ended with.
template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return result.get();
}

}  // namespace

// ---- RAM and threads ----

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo(std::string_view text) {
  // These two are optional so that a missing line can be told from a value of 0: no total voids
  // the result, no available figure triggers the estimate below.
  std::optional<std::uint64_t> total, available;
  std::uint64_t free = 0, buffers = 0, cached = 0, reclaimable = 0, shmem = 0;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = trim(line.substr(colon + 1));
    const auto space = rest.find(' ');
    const std::string_view number = rest.substr(0, space);
    // For "MemFree:  2048 kB" the number is "2048" and the rest is "kB", giving 2048 * 1024 =
    // 2097152 bytes. A value without the unit is taken as bytes.
    const bool in_kib = space != std::string_view::npos && trim(rest.substr(space)) == "kB";
    auto value = parse_u64(number);
    if (!value) return;
    std::uint64_t bytes = *value;
    if (in_kib) bytes = *value > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max() : *value * 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    else if (key == "SReclaimable") reclaimable = bytes;
    else if (key == "Shmem") shmem = bytes;
  });
  if (!total) return std::nullopt;
  // Shared memory is counted within Cached but cannot simply be dropped, so it is subtracted. Free
  // 100, buffers 20, cached 300, reclaimable 30 and shmem 50 give 450 - 50 = 400; a larger shmem
  // gives 0 instead of wrapping.
  if (!available) {
    const std::uint64_t sum = free + buffers + cached + reclaimable;
    available = sum > shmem ? sum - shmem : 0;
  }
  // The clamp keeps available from exceeding total, so a caller can subtract the two.
  return std::pair{*total, std::min(*available, *total)};
}

RamAndThreads ram_and_threads() {
  RamAndThreads r;
  // If the file cannot be opened or has no total, both RAM figures stay 0 and the record is still
  // returned.
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto mem = parse_meminfo(text)) {
      r.total_ram_bytes = mem->first;
      r.free_ram_bytes = mem->second;
    }
  }
  // sysconf returns -1 on failure; that and 0 both become one thread.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  r.cpu_threads = cpus > 0 ? static_cast<std::uint32_t>(std::min<long>(cpus, std::numeric_limits<std::uint32_t>::max())) : 1;
  return r;
}

// ---- GPU detection ----

std::vector<DetectedGpu> parse_nvidia_smi_gpus(std::string_view output) {
  std::vector<DetectedGpu> out;
  // A line "24564, 23000, NVIDIA GeForce RTX 4090" splits into total and free in MiB and the name.
  // The loop pushes at least one field, so fields[0] exists.
  for_each_line(output, [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty()) return;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (;;) {
      const auto comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    const std::uint64_t total = parse_or_zero(fields[0]);
    // Drops cards without a readable total, along with header or error lines that do not start
    // with a number.
    if (total == 0) return;
    DetectedGpu gpu;
    gpu.vendor = "nvidia";
    gpu.total_bytes = mib_to_bytes(total);
    // A missing or unreadable free figure becomes 0, which populate_vram_view shows as unknown and
    // not as a full card.
    gpu.free_bytes = fields.size() > 1 ? mib_to_bytes(parse_or_zero(fields[1])) : 0;
    gpu.name = fields.size() > 2 ? std::string(trim(fields[2])) : std::string();
    gpu.gpu_class = GpuClass::discrete;
    out.push_back(std::move(gpu));
  });
  return out;
}

std::vector<DetectedGpu> parse_rocm_smi_vram(std::string_view output) {
  std::vector<DetectedGpu> out;
  // Keeps the first total line of each GPU index. Lines without a readable "GPU[n]" prefix are not
  // checked for repeats.
  std::vector<std::uint64_t> indices_seen;
  for_each_line(output, [&](std::string_view line) {
    const std::string lower = ascii_lower(line);
    if (lower.find("total") == std::string::npos) return;
    // Each GPU also has a "VRAM Total Used Memory (B)" line; counting it would double every AMD GPU and
    // shift the device ordinals handed to llama-server.
    if (lower.find("used") != std::string::npos) return;
    // The prefix and the label have colons of their own, so the value is what follows the last
    // one: "GPU[0] : VRAM Total Memory (B): 17163091968" yields 17163091968 bytes.
    const auto colon = line.rfind(':');
    const std::string_view tail = colon == std::string_view::npos ? line : line.substr(colon + 1);
    auto bytes = parse_u64(trim(tail));
    if (!bytes || *bytes == 0) return;
    if (auto index = rocm_gpu_index(line)) {
      if (std::find(indices_seen.begin(), indices_seen.end(), *index) != indices_seen.end()) return;
      indices_seen.push_back(*index);
    }
    // Only the total comes from this output, so free_bytes and the name keep their defaults.
    DetectedGpu gpu;
    gpu.vendor = "amd";
    gpu.total_bytes = *bytes;
    gpu.amd_driver = AmdDriver::rocm;
    gpu.gpu_class = GpuClass::amd_discrete;
    out.push_back(std::move(gpu));
  });
  return out;
}

bool rocm_installed_at(const char* rocm_path_env, const std::filesystem::path& rocm_root) {
  if (rocm_path_env != nullptr) return true;
  // With an error_code the existence checks do not throw on a file system error; such a path
  // counts as absent.
  std::error_code ec;
  if (std::filesystem::exists(rocm_root / "bin" / "rocminfo", ec)) return true;
  return std::filesystem::exists(rocm_root / "bin", ec);
}

boost::asio::awaitable<bool> rocm_installed_linux(Endpoints endpoints) {
  co_return co_await runtime::blocking(
      [&] { return rocm_installed_at(std::getenv("ROCM_PATH"), endpoints.rocm_root); });
}

boost::asio::awaitable<std::optional<std::string>> run_text(std::string program, std::vector<std::string> args,
                                                           Endpoints endpoints,
                                                           std::optional<std::chrono::milliseconds> timeout) {
  // The search happens before the deadline is set, so only the tool's own run counts against the
  // timeout.
  auto path = co_await runtime::blocking([&] { return tool_run::find_tool(program, endpoints); });
  const auto deadline = Clock::now() + timeout.value_or(endpoints.gpu_probe_timeout);
  auto result = co_await text_before(path, std::move(args), deadline);
  // Expiry, a missing tool and a failed run all look the same to the caller: no text.
  co_return std::move(result.text);
}

boost::asio::awaitable<std::vector<DetectedGpu>> probe_vram_list(Endpoints endpoints,
                                                                std::optional<std::chrono::milliseconds> timeout) {
  auto tools = co_await runtime::blocking([&] { return locate_tools(endpoints); });
  const auto deadline = Clock::now() + timeout.value_or(endpoints.gpu_probe_timeout);
  auto gpus = co_await detect_gpus(tools, deadline);
  co_return gpus.value_or(std::vector<DetectedGpu>{});
}

DetectedGpu primary_from_list(const std::vector<DetectedGpu>& list) {
  const DetectedGpu* best = nullptr;
  for (const auto& g : list) {
    // With >= a later card of equal size replaces the earlier one: totals 8, 24 and 24 GiB select
    // the third. It also lets an entry with total 0 win when nothing larger is listed.
    if (best == nullptr || g.total_bytes >= best->total_bytes) best = &g;
  }
  return best != nullptr ? *best : DetectedGpu{};
}

void populate_vram_view(SystemCaps& caps, std::uint64_t total, std::uint64_t free, std::string name,
                        GpuClass gpu_class) {
  caps.gpu_class = gpu_class;
  // Integrated GPUs share system RAM, so a separate VRAM figure would mislead. Only the three
  // "_mb" fields are cleared; the byte counts set by build_caps stay. Class unified is not
  // excluded.
  const bool no_view = total == 0 || gpu_class == GpuClass::integrated || gpu_class == GpuClass::amd_integrated ||
                       gpu_class == GpuClass::unknown;
  if (no_view) {
    caps.vram_total_mb.reset();
    caps.vram_used_mb.reset();
    caps.vram_free_mb.reset();
  } else {
    const std::uint64_t total_mb = total >> 20;
    const std::uint64_t free_mb = free >> 20;
    caps.vram_total_mb = total_mb;
    // 24 GiB total with 20 GiB free gives 24576 - 20480 = 4096 used. An unknown free figure (0),
    // or one above the total, gives 0 used.
    caps.vram_used_mb = free != 0 && total_mb >= free_mb ? total_mb - free_mb : 0;
    if (free != 0) caps.vram_free_mb = free_mb;
    else caps.vram_free_mb.reset();
  }
  // The reset matters when a record is filled again: a name from an earlier GPU must not remain.
  if (name.empty()) caps.gpu_name.reset();
  else caps.gpu_name = std::move(name);
}

SystemCaps build_caps(const RamAndThreads& ram, const std::vector<DetectedGpu>& gpus) {
  const DetectedGpu primary = primary_from_list(gpus);
  SystemCaps caps;
  caps.total_ram_bytes = ram.total_ram_bytes;
  caps.free_ram_bytes = ram.free_ram_bytes;
  caps.cpu_threads = std::max<std::uint32_t>(ram.cpu_threads, 1);
  caps.platform = platform_text();
  caps.gpu_vendor = primary.vendor;
  caps.vram_bytes = primary.total_bytes;
  caps.vram_free_bytes = primary.free_bytes;
  caps.amd_driver = primary.amd_driver;
  caps.gpus.reserve(gpus.size());
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const auto& g = gpus[i];
    GpuDevice d;
    // The index is the position in the combined list, with NVIDIA entries ahead of AMD ones, and
    // not a number reported by a tool.
    d.index = static_cast<std::uint32_t>(i);
    d.name = g.name;
    d.vendor = g.vendor;
    d.gpu_class = g.gpu_class;
    // Here 0 means unknown and leaves the field unset. Unlike the primary view above, this does
    // not depend on the GPU class.
    if (g.total_bytes != 0) d.vram_total_mb = g.total_bytes >> 20;
    if (g.free_bytes != 0) d.vram_free_mb = g.free_bytes >> 20;
    d.amd_driver = g.amd_driver;
    caps.gpus.push_back(std::move(d));
  }
  populate_vram_view(caps, primary.total_bytes, primary.free_bytes, primary.name, primary.gpu_class);
  return caps;
}

boost::asio::awaitable<SystemCaps> probe(Endpoints endpoints) {
  co_return co_await probe_impl(std::move(endpoints), false);
}

// Blocks the caller until the tools finish or the deadline passes, with the coroutine running on
// run_here's own context.
SystemCaps probe_blocking(Endpoints endpoints) { return run_here(probe_impl(std::move(endpoints), true)); }

std::optional<SystemCaps> latest_snapshot() {
  auto& cell = latest_probe();
  std::shared_lock lock(cell.mutex);
  // The copy is made while the shared lock is still held, so it cannot mix two probes. Before the
  // first probe finishes it is empty.
  return cell.caps;
}

}  // namespace quorva::llm::hardware
