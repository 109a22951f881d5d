/*
 * Adds up file sizes and fixed allowances to judge whether an image model can run beside, or in
 * place of, the resident language model. A snapshot of the machine is taken first, then the
 * footprint estimates are compared with it in one of two ways: a tier for a listed model, or a
 * verdict before a start that also weighs host memory. Both ask the same swap rule whether the
 * language model still counts. A missing file or reading does not fail; it becomes a default, a
 * zero or an unknown result.
 */
#include "image/vram_budget.hpp"

#include <algorithm>
#include <limits>

#include "image/format.hpp"
#include "image/runner_io.hpp"
#include "image/sidecar.hpp"
#include "llm/gguf_meta.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "llm/vram_probe.hpp"
#include "runtime/blocking.hpp"

namespace quorva::image::vram_budget {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test subtracts from the maximum instead of adding, so it cannot overflow itself.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The b != 0 test guards the division; a zero factor gives 0.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
// Rounds down, so a file under 1 MiB counts as 0.
std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Uses the base model named in the sidecar, or the model id when there is none, and ignores case:
// "Flux.1 D" matches.
bool label_says_flux(const config::DownloadPaths& paths, std::string_view model_id) {
  const auto label = sidecar::read_base_model(paths, model_id).value_or(std::string(model_id));
  return format::ascii_lower(label).find("flux") != std::string::npos;
}

// None both when no path was found and when the size cannot be read, so callers need one fallback
// for the two.
std::optional<std::uint64_t> file_mib(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) return std::nullopt;
  return mib(size);
}

// The companion's size when a file of at least 1 MiB is found, else the default.
std::uint64_t companion_mib(const config::DownloadPaths& paths, runner_io::Companion companion,
                            std::uint64_t fallback) {
  const auto size = file_mib(runner_io::find_aux_model(paths, companion));
  return size && *size != 0 ? *size : fallback;
}

}  // namespace

std::string_view to_string(ImageFitTier tier) {
  switch (tier) {
    case ImageFitTier::fits: return "fits";
    case ImageFitTier::tight: return "tight";
    case ImageFitTier::too_big: return "too_big";
    case ImageFitTier::unknown: return "unknown";
  }
  // Reached only by a number outside the enum.
  return "unknown";
}

void ImageModelFit::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("image_footprint_mib").unsigned_integer(image_footprint_mib);
  w.key("llm_footprint_mib").unsigned_integer(llm_footprint_mib);
  w.key("total_vram_mib").integer_or_null(total_vram_mib);
  w.key("tier").string(to_string(tier));
  // image_model_fit sets this for too_big alone, so the key appears with that tier only.
  if (max_llm_mib) w.key("max_llm_mib").unsigned_integer(*max_llm_mib);
  w.end_object();
}

MachineSnapshot probe_machine(const llm::Endpoints& endpoints, vram_swap::VramSwapMode mode) {
  MachineSnapshot m;
  m.swap_mode = mode;
  m.total_vram_mib = llm::vram_probe::try_nvidia_smi("memory.total", endpoints.gpu_query_timeout, endpoints);
  // Without a total there is nothing to compare with; the free reading only matters beside it.
  if (m.total_vram_mib)
    m.free_vram_mib = llm::vram_probe::try_nvidia_smi("memory.free", endpoints.gpu_query_timeout, endpoints);
  return m;
}

// The parameters are taken by value so that they live in the coroutine frame, which the lambda's
// references point into while the work runs on another thread.
boost::asio::awaitable<MachineSnapshot> probe_machine_async(llm::Endpoints endpoints, vram_swap::VramSwapMode mode) {
  co_return co_await runtime::blocking([&] { return probe_machine(endpoints, mode); });
}

std::uint64_t estimate_image_footprint_mib(const config::DownloadPaths& paths, std::string_view model_id,
                                           state::ImageModelKind kind, std::uint64_t model_size_bytes) {
  std::uint64_t companions = 0;
  std::uint64_t headroom = kDefaultHeadroomMib;
  // Flux kind counts its three companion files. With none found and a 12288 MiB model: 5120 + 246
  // + 168 + 12288 + 5120 = 22942 MiB.
  if (kind == state::ImageModelKind::Flux) {
    companions = add(companions, companion_mib(paths, runner_io::Companion::t5xxl, kT5xxlDefaultMib));
    companions = add(companions, companion_mib(paths, runner_io::Companion::clip_l, kClipLDefaultMib));
    companions = add(companions, companion_mib(paths, runner_io::Companion::vae, kVaeDefaultMib));
    headroom = kFluxHeadroomMib;
  } else if (label_says_flux(paths, model_id)) {
    // A model of another kind with a flux label gets the larger headroom but no companions.
    headroom = kFluxHeadroomMib;
  }
  return add(add(companions, mib(model_size_bytes)), headroom);
}

std::uint64_t estimate_image_host_ram_footprint_mib(const config::DownloadPaths& paths, std::string_view model_id,
                                                    state::ImageModelKind kind, std::uint64_t model_size_bytes) {
  // Here, unlike in the video memory estimate, a flux label is enough to count the text encoders.
  // Other models need just their own file size.
  if (kind != state::ImageModelKind::Flux && !label_says_flux(paths, model_id)) return mib(model_size_bytes);
  const auto t5 = file_mib(runner_io::find_aux_model(paths, runner_io::Companion::t5xxl));
  // Counts the T5 file at 1.9 times its size; 5120 MiB gives 9728, the same as the default.
  // Multiplying before dividing keeps the fraction in whole numbers.
  const std::uint64_t t5_part = t5 && *t5 != 0 ? mul(*t5, 19) / 10 : kT5xxlHostDefaultMib;
  const auto clip = file_mib(runner_io::find_aux_model(paths, runner_io::Companion::clip_l));
  const std::uint64_t clip_part = clip && *clip != 0 ? *clip : kClipLDefaultMib;
  return add(add(t5_part, clip_part), mib(model_size_bytes));
}

std::uint64_t estimate_resident_llm_footprint_mib(const std::optional<fs::path>& llm_path, std::uint32_t ctx) {
  if (!llm_path) return 0;
  std::error_code ec;
  const auto size = fs::file_size(*llm_path, ec);
  // No model or an unreadable one holds nothing, so it adds 0 to the sums.
  if (ec || size == 0) return 0;
  std::uint64_t per_token_kib = 0;
  const auto meta = llm::gguf_meta::read_gguf_metadata(*llm_path);
  if (meta && meta->parameter_count && *meta->parameter_count != 0) {
    const std::uint64_t p = *meta->parameter_count;
    // 8 KiB per context token for each started billion parameters: 7.24 billion counts as 8,
    // giving 64 KiB. At 8192 tokens that is 512 MiB, on top of the file size and the fixed
    // overhead.
    per_token_kib = 8 * (p / 1'000'000'000 + (p % 1'000'000'000 != 0 ? 1 : 0));
  } else {
    constexpr std::uint64_t kGiB = 1ULL << 30;
    // Without a parameter count the file size stands in, at 16 KiB per GiB. A remainder of 1 MiB
    // or more rounds up: 4.5 GiB counts as 5, giving 80 KiB.
    const std::uint64_t gib = size / kGiB + ((size % kGiB) >= (1ULL << 20) ? 1 : 0);
    per_token_kib = 16 * gib;
  }
  return add(add(mul(per_token_kib, ctx) / 1024, mib(size)), kLlmOverheadMib);
}

std::uint32_t running_ctx(const config::DesktopSettings& settings, const fs::path& llm_path) {
  return llm::server::spawn::overrides::effective_running_ctx(settings.active_runtime_config, llm_path);
}

std::optional<std::uint64_t> probe_available_ram_mib() {
  const auto ram = llm::hardware::ram_and_threads();
  const auto available = mib(ram.free_ram_bytes);
  // None makes preflight_warm_budget skip its host memory check instead of failing it.
  if (available == 0) return std::nullopt;
  return available;
}

// Shared by the tier and the verdict so that both treat the language model alike. It looks at the
// swap mode and the free memory, not the total.
bool llm_swapped_out(const config::DownloadPaths& paths, std::string_view model_id, const MachineSnapshot& machine) {
  return vram_swap::should_swap_out_llm(paths, std::string(model_id), machine.swap_mode, machine.free_vram_mib);
}

ImageModelFit image_model_fit(const config::DownloadPaths& paths, std::string_view model_id,
                              state::ImageModelKind kind, std::uint64_t model_size_bytes,
                              std::uint64_t llm_footprint_mib, const MachineSnapshot& machine) {
  ImageModelFit fit;
  fit.image_footprint_mib = estimate_image_footprint_mib(paths, model_id, kind, model_size_bytes);
  fit.llm_footprint_mib = llm_footprint_mib;
  fit.total_vram_mib = machine.total_vram_mib;
  if (!machine.total_vram_mib) {
    fit.tier = ImageFitTier::unknown;
    return fit;
  }
  const std::uint64_t total = *machine.total_vram_mib;
  // A swapped-out language model does not count towards what must fit.
  const std::uint64_t need = llm_swapped_out(paths, model_id, machine)
                                 ? fit.image_footprint_mib
                                 : add(fit.image_footprint_mib, llm_footprint_mib);
  if (total < need) {
    fit.tier = ImageFitTier::too_big;
    // Room left for a language model beside this image model, or 0 when the image model alone is
    // too large.
    fit.max_llm_mib = minus_or_zero(total, fit.image_footprint_mib);
    return fit;
  }
  // Compares with both models plus the margin even when the language model is swapped out. With
  // 24576 total, 15360 for the image and 9000 for the language model, the sum is 25384, so the
  // tier is tight although a swap would make room.
  fit.tier = total < add(add(fit.image_footprint_mib, llm_footprint_mib), kTightMarginMib) ? ImageFitTier::tight
                                                                                           : ImageFitTier::fits;
  return fit;
}

WarmBudgetVerdict preflight_warm_budget(const config::DownloadPaths& paths, std::string_view model_id,
                                        state::ImageModelKind kind, const fs::path& model_path,
                                        std::uint64_t llm_footprint_mib, const MachineSnapshot& machine,
                                        std::optional<std::uint64_t> available_ram_mib) {
  std::error_code ec;
  auto size = fs::file_size(model_path, ec);
  // An unreadable model file counts as 0, leaving the headroom and any companions in the estimate.
  if (ec) size = 0;
  const std::uint64_t image = estimate_image_footprint_mib(paths, model_id, kind, size);
  const bool swapped = llm_swapped_out(paths, model_id, machine);
  WarmBudgetVerdict out;
  if (machine.total_vram_mib) {
    const std::uint64_t total = *machine.total_vram_mib;
    const std::uint64_t need = swapped ? image : add(image, llm_footprint_mib);
    // Video memory is judged first, and a failure there returns before host memory is looked at.
    if (total < need) return verdict::VramTooSmall{total, image, llm_footprint_mib, minus_or_zero(total, image)};
    out = verdict::Fits{total, image, llm_footprint_mib};
  } else {
    out = verdict::VramUnknown{image, llm_footprint_mib};
  }
  if (!available_ram_mib) return out;
  const std::uint64_t host = estimate_image_host_ram_footprint_mib(paths, model_id, kind, size);
  // A language model that stays resident is added to the loading need. For a 12288 MiB image load
  // and a 5120 MiB language model that is 19456 with the margin, against 14336 when swapped out.
  const std::uint64_t needed = add(swapped ? host : add(llm_footprint_mib, host), kHostRamMarginMib);
  // Replaces a Fits or VramUnknown result, so host memory can refuse a start even when the video
  // memory is unknown.
  if (*available_ram_mib < needed) return verdict::HostRamTooSmall{*available_ram_mib, host, llm_footprint_mib, needed};
  return out;
}

}  // namespace quorva::image::vram_budget
