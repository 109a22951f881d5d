#include "image/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/compatibility.hpp"
#include "image/endpoints.hpp"
#include "image/format.hpp"
#include "image/ip_adapter.hpp"
#include "image/model_selection.hpp"
#include "image/runner/prepared_generation.hpp"
#include "image/runner/server_lane.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/runner_io.hpp"
#include "image/sidecar.hpp"
#include "image/vram_budget.hpp"
#include "image/vram_swap.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/vram_probe.hpp"
#include "runtime/first_of.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/process.hpp"
#include "storage/fd.hpp"

namespace quorva::image::runner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::ImageGenerationProgress;
using state::ImageModelKind;

constexpr std::string_view kTarget = "image.runner";
constexpr std::string_view kServerTarget = "image.runner.server";
constexpr std::string_view kLibTarget = "quorva_desktop_lib::image::runner";
constexpr std::size_t kProgressCapacity = 32;

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string lossy(const fs::path& path) { return llm::metadata::filename::lossy_utf8(path.string()); }

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string_view anchor_label(AnchorBackend backend) {
  switch (backend) {
    case AnchorBackend::PhotoMakerV1: return "photomaker_v1";
    case AnchorBackend::FluxKontextRef: return "flux_kontext";
    case AnchorBackend::IpAdapterFaceSd15: return "ip_adapter_sd15";
    case AnchorBackend::None: return "none";
  }
  return "none";
}

std::string_view resolution_label(AnchorBackend backend) {
  switch (backend) {
    case AnchorBackend::PhotoMakerV1: return "photomaker_v1";
    case AnchorBackend::FluxKontextRef: return "flux_kontext_ref";
    case AnchorBackend::IpAdapterFaceSd15: return "ip_adapter_faceid_sd15";
    case AnchorBackend::None: return "none";
  }
  return "none";
}

bool blank(const std::optional<std::string>& text) {
  return !text || diagnostics::text::trim(*text).empty();
}

std::int64_t random_seed() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return static_cast<std::int64_t>(engine() & 0x7FFF'FFFF'FFFF'FFFFULL);
}

ImageGenerationProgress starting(std::uint32_t steps) {
  return {"starting", std::nullopt, steps, std::nullopt, std::uint8_t{0}};
}
ImageGenerationProgress done(std::uint32_t steps) {
  return {"done", steps, steps, 0.0F, std::uint8_t{100}};
}

void report(const ProgressCallback& progress, const ImageGenerationProgress& record) {
  if (progress) progress(record);
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

asio::awaitable<void> end_run(std::optional<photomaker::PhotoMakerRun>& run) {
  if (run) co_await run->cleanup();
  run.reset();
}

// Deletes the output path when the generation ends without handing the image back, also when it is dropped
// (the caller's time limit): the lane's child is gone by then, since inner frames unwind first.
class OutputGuard {
 public:
  explicit OutputGuard(fs::path path) : path_(std::move(path)) {}
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  ~OutputGuard() {
    if (armed_) (void)runner_io::secure_delete_file_blocking(path_);
  }
  void keep() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Kills the child and waits for it at most `limit`; the handle is dropped by the caller.
asio::awaitable<void> kill_and_reap(runtime::process::Child& child, std::chrono::milliseconds limit) {
  (void)child.signal(SIGKILL);
  (void)co_await runtime::first_of(child.wait(), sleep_for(limit));
}

// Ends the progress channel once the child has exited: the loop takes what the child wrote before it went
// and then stops, though the output's readers may hold their senders until the child is reaped.
asio::awaitable<void> close_on_exit(runtime::process::ExitWatch watch,
                                    runtime::ChannelReceiver<ImageGenerationProgress> rx) {
  try {
    co_await watch.wait();
  } catch (const boost::system::system_error&) {
    // The run time is stopping; the generation's own loop ends with it.
  }
  rx.close();
}


}  // namespace

// ---- discovery and status ----

std::vector<fs::path> runner_candidates(const ImageContext& image) {
  std::vector<fs::path> out;
  const fs::path bin = asset_path::image_runner_dir();
  out.push_back(bin / "sd-cli");
  out.push_back(bin / "sd");
  out.push_back(bin / "stable-diffusion");
  if (auto resources = image.resource_dir.get()) {
    out.push_back(*resources / "binaries" / "sd-runner" / "sd-cli");
    out.push_back(*resources / "sd-runner" / "sd-cli");
  }
  if (auto exe = executable_dir()) {
    out.push_back(*exe / "sd-cli");
    out.push_back(*exe / "sd-runner" / "sd-cli");
    out.push_back(*exe / "binaries" / "sd-cli");
    out.push_back(*exe / "binaries" / "sd-runner" / "sd-cli");
    const fs::path parent = exe->parent_path();
    if (exe->has_parent_path() && parent != *exe && parent.has_parent_path() && parent.parent_path() != parent) {
      const fs::path grand = parent.parent_path();
      out.push_back(grand / "binaries" / "sd-runner" / "sd-cli");
      out.push_back(grand / "binaries" / "sd-cli");
    }
  }
  std::vector<fs::path> walked;
  asset_path::find_runner_binaries::walk(bin, 0, kRunnerWalkDepth, walked);
  // fs::path's ordering compares component by component.
  std::sort(walked.begin(), walked.end());
  out.insert(out.end(), walked.begin(), walked.end());
  return out;
}

std::expected<StableDiffusionCppRunner, ImageBackendError> StableDiffusionCppRunner::discover(
    const ImageContext& image) {
  if (const char* value = std::getenv(std::string(kRunnerVariable).c_str()); value != nullptr && *value != '\0') {
    const fs::path named(value);
    if (is_regular(named)) return StableDiffusionCppRunner{named};
  }
  for (const auto& candidate : runner_candidates(image))
    if (is_regular(candidate)) return StableDiffusionCppRunner{candidate};
  if (server_supervisor::discover_server_binary(image)) return StableDiffusionCppRunner{};
  return std::unexpected(ImageBackendError::Kind::EngineUnavailable);
}

state::ImageRunnerStatus runner_status(const ImageContext& image) {
  state::ImageRunnerStatus status;
  status.image_model_warm = image.server.model_present.load();
  if (image.server.model_warming.load())
    status.image_warm_state = state::ImageWarmState::Warming;
  else if (image.server.model_present.load())
    status.image_warm_state = state::ImageWarmState::Warm;
  else
    status.image_warm_state = state::ImageWarmState::Idle;
  if (auto found = StableDiffusionCppRunner::discover(image)) {
    status.installed = true;
    if (found->cli_path)
      status.path = fs::path(lossy(*found->cli_path));
    else if (auto server = server_supervisor::discover_server_binary(image))
      status.path = fs::path(lossy(*server));
  }
  status.source = std::string(kRunnerSource);
  return status;
}

std::optional<ImageBackendError> preflight_active_oom(const config::DesktopSettings& settings,
                                                      std::string_view model_id,
                                                      const std::optional<fs::path>& llm_path,
                                                      const llm::Endpoints& gpu_tools) {
  const auto& paths = settings.download_paths;
  const auto resolved = server_supervisor::resolve_model_for_warm(paths, model_id);
  if (!resolved) return std::nullopt;
  const auto& [model_path, kind] = *resolved;
  const auto machine = vram_budget::probe_machine(gpu_tools, settings.vram_auto_swap_mode);
  const std::uint64_t llm_mib =
      llm_path ? vram_budget::estimate_resident_llm_footprint_mib(llm_path, vram_budget::running_ctx(settings, *llm_path))
               : 0;
  const auto verdict = vram_budget::preflight_warm_budget(paths, model_id, kind, model_path, llm_mib, machine,
                                                          vram_budget::probe_available_ram_mib());
  if (const auto* v = std::get_if<vram_budget::verdict::VramTooSmall>(&verdict))
    return ImageBackendError::image_warm_oom_llm_too_large({v->total_vram_mib, v->image_mib, v->max_llm_mib});
  if (const auto* v = std::get_if<vram_budget::verdict::HostRamTooSmall>(&verdict))
    return ImageBackendError::image_warm_oom_host_ram({v->available_ram_mib, v->image_host_mib, v->needed_ram_mib});
  return std::nullopt;
}

// ---- small rules ----

std::pair<std::uint32_t, std::uint32_t> clamp_photomaker_resolution(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {1024, 1024};
  auto snap = [](std::uint64_t x) -> std::uint32_t {
    const std::uint64_t v = (x + 32) / 64 * 64;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(64, std::min<std::uint64_t>(v, 0xFFFF'FFC0ULL)));
  };
  const std::uint32_t m = std::max(width, height);
  if (m <= 1024) return {snap(width), snap(height)};
  const double s = 1024.0 / static_cast<double>(m);
  auto scale = [s](std::uint32_t x) -> std::uint64_t {
    const double r = std::round(static_cast<double>(x) * s);
    return static_cast<std::uint64_t>(std::clamp(r, 0.0, 4294967295.0));
  };
  return {snap(scale(width)), snap(scale(height))};
}

std::string shortest_float(float value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

std::expected<std::vector<std::string>, ImageBackendError> build_cli_args(const config::DownloadPaths& paths,
                                                                          const OneShotPlan& plan) {
  const auto& r = plan.request;
  std::string prompt = plan.prompt;
  for (const auto& lora : plan.loras) prompt += " <lora:" + lora.id + ":" + shortest_float(lora.weight) + ">";

  std::vector<std::string> args{"-p",      prompt,
                                "-o",      plan.output_path.native(),
                                "--width", std::to_string(r.width),
                                "--height", std::to_string(r.height),
                                "--steps", std::to_string(r.steps),
                                "--cfg-scale", shortest_float(r.cfg_scale),
                                "--lora-model-dir", asset_path::loras_dir(paths).native()};
  const fs::path models = asset_path::image_models_dir(paths);
  auto resolve = [&](const std::optional<std::string>& id) -> std::optional<fs::path> {
    if (!id) return std::nullopt;
    return asset_path::resolve_asset_path(models, asset_path::kModelExtensions, *id);
  };
  if (plan.model.kind != ImageModelKind::Flux) {
    args.insert(args.end(), {"-m", plan.model.path.native()});
    if (auto vae = resolve(r.vae_id)) args.insert(args.end(), {"--vae", vae->native()});
  } else {
    const fs::path diffusion = resolve(r.diffusion_model_id).value_or(plan.model.path);
    const auto vae = runner_io::resolve_companion(paths, runner_io::Companion::vae, r.vae_id, plan.model.path);
    const auto clip = runner_io::resolve_companion(paths, runner_io::Companion::clip_l, r.clip_l_id, plan.model.path);
    const auto t5 = runner_io::resolve_companion(paths, runner_io::Companion::t5xxl, r.t5xxl_id, plan.model.path);
    std::string missing;
    auto note = [&missing](bool found, std::string_view slot) {
      if (found) return;
      if (!missing.empty()) missing += ",";
      missing += slot;
    };
    note(vae.has_value(), "vae");
    note(clip.has_value(), "clip_l");
    note(t5.has_value(), "t5xxl");
    if (!missing.empty()) return std::unexpected(ImageBackendError::flux_companions_missing(missing));
    args.insert(args.end(), {"--diffusion-model", diffusion.native(), "--vae", vae->native(), "--clip_l",
                             clip->native(), "--t5xxl", t5->native()});
  }
  if (!blank(r.negative_prompt)) args.insert(args.end(), {"-n", *r.negative_prompt});
  args.insert(args.end(), {"--seed", std::to_string(plan.seed)});
  if (!blank(r.sampler)) args.insert(args.end(), {"--sampling-method", *r.sampler});
  if (!blank(r.scheduler)) {
    const std::string lower = format::ascii_lower(diagnostics::text::trim(*r.scheduler));
    if (lower != "default" && lower != "auto") args.insert(args.end(), {"--scheduler", *r.scheduler});
  }
  if (plan.run_dir) {
    const fs::path ref = *plan.run_dir / "ref.png";
    switch (plan.backend) {
      case AnchorBackend::PhotoMakerV1:
        args.insert(args.end(), {"--photo-maker", photomaker::photomaker_v1_path().native(), "--pm-id-images-dir",
                                 plan.run_dir->native()});
        if (plan.pm_style_strength)
          args.insert(args.end(), {"--pm-style-strength", std::to_string(*plan.pm_style_strength)});
        break;
      case AnchorBackend::FluxKontextRef: args.insert(args.end(), {"--ref-image", ref.native()}); break;
      case AnchorBackend::IpAdapterFaceSd15:
        // sd-cli spells these two with hyphens; only --clip_vision keeps its underscore.
        args.insert(args.end(), {"--clip_vision", ip_adapter::clip_vision_path().native(), "--ip-adapter",
                                 ip_adapter::ip_adapter_plus_face_path().native(), "--ip-adapter-image", ref.native()});
        break;
      case AnchorBackend::None: break;
    }
  }
  return args;
}

// ---- the one-shot lane ----

asio::awaitable<GenerationResult> StableDiffusionCppRunner::generate_one_shot(
    OneShotPlan plan, std::optional<photomaker::PhotoMakerRun> run, ProgressCallback progress,
    CancelFlag cancel, const config::DownloadPaths& paths, const Endpoints& limits) const {
  const auto fail = [&](ImageBackendError error, bool delete_output) -> asio::awaitable<GenerationResult> {
    if (delete_output) (void)co_await runner_io::secure_delete_file(plan.output_path);
    co_await end_run(run);
    co_return std::unexpected(std::move(error));
  };
  if (!cli_path) co_return co_await fail(ImageBackendError::Kind::EngineUnavailable, true);

  auto args = build_cli_args(paths, plan);
  if (!args) {
    const std::string missing = args.error().missing_slots();
    const auto slots = static_cast<std::uint64_t>(std::count(missing.begin(), missing.end(), ',') + 1);
    log::warn(kTarget, "Flux generation aborted: companion files missing on disk",
              {{"model_id", plan.model.id},
               {"missing_slots", slots},
               {"missing", missing},
               {"searched_dir", lossy(asset_path::image_models_dir(paths))}});
    co_return co_await fail(args.error(), true);
  }

  const auto& r = plan.request;
  log::info(kTarget, "image generation parameters resolved",
            {{"model_id", plan.model.id},
             {"kind", format::to_string(plan.model.kind)},
             {"width", r.width},
             {"height", r.height},
             {"steps", r.steps},
             {"cfg_scale", r.cfg_scale},
             {"seed", plan.seed},
             {"sampler", r.sampler.value_or("")},
             {"scheduler", r.scheduler.value_or("")},
             {"anchor_backend", anchor_label(plan.backend)},
             {"pm_style_strength", plan.pm_style_strength.value_or(0)}});

  report(progress, starting(r.steps));

  auto tail = std::make_shared<runner_io::OutputTail>();
  auto [tx, rx] = runtime::make_channel<ImageGenerationProgress>(kProgressCapacity);
  runtime::process::Command command;
  command.program = *cli_path;
  command.args = std::move(*args);
  runner_io::prepend_path_env(command, "LD_LIBRARY_PATH", cli_path->parent_path());
  command.stdout_output = runner_io::pipe_generation_progress(tail, tx, r.steps);
  command.stderr_output = runner_io::pipe_generation_progress(tail, std::move(tx), r.steps);
  auto spawned = co_await runtime::process::spawn(std::move(command));
  if (!spawned) co_return co_await fail(ImageBackendError::Kind::EngineUnavailable, false);
  runtime::process::Child child = std::move(*spawned);
  const auto watch = child.exit_watch();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_progress;
  bool channel_open = true;

  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, close_on_exit(watch, rx), asio::detached);
  asio::steady_timer tick(executor);
  // The tick keeps its own pace while records flow, so a cancel or a watchdog is seen within a tick.
  auto next_tick = std::chrono::steady_clock::now() + limits.runner_tick;
  for (;;) {
    if (channel_open) {
      // A timed receive, not a race with a timer: a record handed over as the tick falls due is kept.
      auto record = co_await rx.receive_until(next_tick);
      if (record) {
        if (!first_progress) first_progress = std::chrono::steady_clock::now();
        report(progress, *record);
        continue;
      }
      if (record.error() == runtime::ChannelError::closed) {
        channel_open = false;
        continue;
      }
    } else {
      // The channel closes when the child exits, or, rarely, when it closed its output and runs on: then
      // its exit is looked for on each tick. No group of waits here: a cancellation reaching a wait that
      // ends on its own at the same moment is not safe in this version of asio.
      if (watch.exited()) break;
      tick.expires_at(next_tick);
      co_await tick.async_wait(asio::use_awaitable);
      if (watch.exited()) break;
    }
    next_tick = std::chrono::steady_clock::now() + limits.runner_tick;
    if (cancelled(cancel)) {
      co_await kill_and_reap(child, limits.runner_kill_wait);
      log::info(kTarget, "image generation cancelled \u2014 sd-cli child killed + reaped");
      co_return co_await fail(ImageBackendError::Kind::Cancelled, true);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const bool load = !first_progress && elapsed >= limits.runner_load_watchdog;
    const bool overall = elapsed >= limits.runner_overall_watchdog;
    if (load || overall) {
      log::warn(kTarget, "image generation watchdog fired \u2014 sd-cli stalled; killing + reaping child",
                {{"elapsed_s", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())},
                 {"saw_progress", first_progress.has_value()},
                 {"phase", load ? "load" : "overall"}});
      co_await kill_and_reap(child, limits.runner_kill_wait);
      co_return co_await fail(ImageBackendError::Kind::OutOfMemory, true);
    }
  }

  const runtime::process::ExitStatus status = co_await child.wait();
  if (!status.exited() && !status.signaled()) co_return co_await fail(ImageBackendError::Kind::GenerationFailed, true);
  if (status.success()) {
    const bool present = co_await runtime::blocking([&] { return is_regular(plan.output_path); });
    if (!present) {
      log::warn(kLibTarget, "image generation subprocess returned 0 but output file is missing");
      co_return co_await fail(ImageBackendError::Kind::GenerationFailed, false);
    }
    report(progress, done(r.steps));
    co_await end_run(run);
    co_return state::GeneratedImage{plan.output_id, "image/png", plan.output_path};
  }

  const auto lines = tail->lines();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    log::warn(kLibTarget, "image runner stderr", {{"line", i}, {"excerpt", lines[i].substr(0, 200)}});
    if (i > 0) joined += " | ";
    joined += lines[i];
  }
  const bool assert_failure = runner_io::looks_like_runner_assert(joined);
  const bool oom = !assert_failure && runner_io::looks_like_oom(joined);
  const bool gpu_busy = !assert_failure && !oom && runner_io::looks_like_gpu_busy(joined);
  if (status.exited())
    log::warn(kLibTarget, "image generation subprocess exited non-success",
              {{"exit_code", status.code()},
               {"assert_failure", assert_failure},
               {"oom", oom},
               {"gpu_busy", gpu_busy},
               {"anchor_backend", anchor_label(plan.backend)}});
  else
    log::warn(kLibTarget, "image generation subprocess exited non-success",
              {{"assert_failure", assert_failure},
               {"oom", oom},
               {"gpu_busy", gpu_busy},
               {"anchor_backend", anchor_label(plan.backend)}});
  const ImageBackendError error = assert_failure ? ImageBackendError::Kind::RunnerSubprocessFailed
                                  : oom          ? ImageBackendError::Kind::OutOfMemory
                                  : gpu_busy     ? ImageBackendError::Kind::GpuBusy
                                                 : ImageBackendError::Kind::GenerationFailed;
  co_return co_await fail(error, true);
}

// ---- the driver ----

asio::awaitable<GenerationResult> StableDiffusionCppRunner::generate_inner(
    state::ImageGenerationRequest request, ProgressCallback progress, std::optional<std::string> active_model_id,
    CancelFlag cancel, bool skip_face_anchor, const GenerationContext& context) const {
  const auto& paths = context.settings.download_paths;
  if (cancelled(cancel)) co_return std::unexpected(ImageBackendError::Kind::Cancelled);

  auto selected = presets::select_model_with_active(paths, request, active_model_id);
  if (!selected) co_return std::unexpected(selected.error());
  const presets::SelectedModel model = std::move(*selected);
  state::ImageGenerationRequest effective = presets::complete_request(std::move(request), model);

  const std::string output_id = runner_io::new_output_id();
  const fs::path output_path = asset_path::image_outputs_dir() / (output_id + ".png");
  OutputGuard guard(output_path);

  // Face anchor.
  std::string source = "none";
  const std::optional<std::string>* anchor_text = nullptr;
  if (!skip_face_anchor) {
    if (effective.reference_image_b64) {
      source = "reference_image_b64";
      anchor_text = &effective.reference_image_b64;
    } else if (effective.face_ref_b64) {
      source = "face_ref_b64";
      anchor_text = &effective.face_ref_b64;
    }
  }
  const AnchorBackend backend =
      source == "none" ? AnchorBackend::None : photomaker::resolve_anchor_backend(paths, active_model_id);
  std::string backend_label;
  if (backend == AnchorBackend::None)
    backend_label = source == "face_ref_b64"          ? "alias_reference_image"
                    : source == "reference_image_b64" ? "reference_image_b64_dropped"
                                                      : "none";
  else
    backend_label = source == "face_ref_b64" ? std::string(resolution_label(backend)) : "reference_image_b64";
  log::info(kTarget, "face anchor resolution",
            {{"face_ref_attached", source != "none"}, {"anchor_source", source}, {"backend", backend_label}});

  std::optional<photomaker::PhotoMakerRun> run;
  if (anchor_text != nullptr && backend != AnchorBackend::None) {
    auto decoded = crypto::base64::decode(**anchor_text);
    if (!decoded || decoded->empty() || decoded->size() > kMaxFaceImageBytes)
      co_return std::unexpected(ImageBackendError::Kind::InvalidInput);
    const fs::path dir = photomaker::photomaker_runs_dir() / photomaker::sanitize_run_id(output_id);
    if (co_await runtime::blocking([&] {
          std::error_code ec;
          return fs::exists(dir, ec);
        }))
      co_await photomaker::cleanup_run_dir(dir);
    const bool written = co_await runtime::blocking([&] {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return false;
      // Created new, private: nothing planted at its name is written through.
      const auto ref = dir / "ref.png";
      const int fd = ::open(ref.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
      const int err = storage::fd::write_all(fd, bytes);
      return ::close(fd) == 0 && err == 0;
    });
    // The directory may exist even when the write failed: the run owns it from here.
    run.emplace(dir, context.runtime);
    if (!written) {
      co_await end_run(run);
      co_return std::unexpected(ImageBackendError::Kind::Io);
    }
  }
  const bool photomaker_run = run.has_value() && backend == AnchorBackend::PhotoMakerV1;

  std::optional<std::uint32_t> strength;
  if (photomaker_run) {
    if (effective.face_anchor_weight) {
      const double w = std::clamp(static_cast<double>(*effective.face_anchor_weight), 0.0, 1.0);
      const double s = std::clamp(std::round((1.0 - w) * 100.0), 10.0, 90.0);
      strength = static_cast<std::uint32_t>(s);
      log::info(kTarget, "face anchor weight \u2192 pm_style_strength (R-1e)",
                {{"face_anchor_weight", *effective.face_anchor_weight}, {"pm_style_strength", *strength}});
    } else {
      strength = std::min<std::uint32_t>(effective.pm_style_strength.value_or(15), 100);
    }
    const auto [w, h] = clamp_photomaker_resolution(effective.width, effective.height);
    if (w != effective.width || h != effective.height) {
      log::info(kTarget, "photomaker resolution clamped to the 1024 training band",
                {{"from_w", effective.width}, {"from_h", effective.height}, {"to_w", w}, {"to_h", h}});
      effective.width = w;
      effective.height = h;
    }
  }

  const auto model_base = sidecar::read_base_model(paths, model.id);
  // A tag in the text would make sd-cli load any file under its LoRA folder by name, past every check.
  std::string prompt = runner_io::strip_lora_tags(effective.prompt);

  std::vector<config::ImageLoraBinding> kept;
  for (const auto& lora : effective.loras) {
    if (!asset_path::resolve_lora_path(paths, lora.id)) {
      co_await end_run(run);
      co_return std::unexpected(ImageBackendError::Kind::LoraNotFound);
    }
    const auto lora_base = sidecar::read_base_model(paths, lora.id);
    if (compatibility::loras_compatible_with(model_base, lora_base)) {
      kept.push_back(lora);
    } else {
      log::warn(kLibTarget, "lora dropped",
                {{"active", model_base.value_or("")},
                 {"lora_kind", lora_base.value_or("")},
                 {"reason", "incompatible_base_model"}});
    }
  }

  if (photomaker_run) {
    std::string triggered = photomaker::ensure_photomaker_trigger(prompt);
    if (triggered != prompt) {
      prompt = std::move(triggered);
      log::info(kTarget, "photomaker trigger word injected (director path lacked it)");
    }
  }

  const std::int64_t seed = effective.seed.value_or(random_seed());
  const bool has_companions = vram_swap::active_image_model_has_companions(paths, model.id);

  const ImageHandle& image = context.image;
  if (server_supervisor::server_lane_available(*image)) {
    const auto warming = server_supervisor::warming_model_id(*image);
    if (warming && format::image_model_id_matches(*warming, model.id)) {
      log::info(kServerTarget,
                "generation arrived during a resident warm of the same model \u2014 awaiting warm completion "
                "instead of racing the CLI lane");
      report(progress, ImageGenerationProgress{"warming", std::nullopt, std::nullopt, std::nullopt, std::uint8_t{0}});
      co_await server_supervisor::await_warm_settle_for(image, model.id,
                                                        image->endpoints.image_server_settle_wait);
    }
  }

  if (has_companions && !co_await server_supervisor::is_warm_for(image, model.id)) {
    const std::uint64_t headroom = vram_swap::headroom_mib_for_active(paths, model.id);
    const auto free = co_await llm::vram_probe::query_nvidia_smi("memory.free", context.gpu_tools.gpu_query_timeout,
                                                                 context.gpu_tools);
    bool refuse = false;
    if (!free) {
      log::warn(kTarget, "gen-time VRAM guard: companion model with UNKNOWN free VRAM \u2014 refusing to proceed blind");
      refuse = true;
    } else if (*free < headroom) {
      log::warn(kTarget,
                "gen-time VRAM guard: companion model + free VRAM below inference headroom \u2014 refusing to "
                "dispatch a doomed cold-load",
                {{"free_mib", *free}, {"companion_headroom", headroom}});
      refuse = true;
    }
    if (refuse) {
      (void)co_await runner_io::secure_delete_file(output_path);
      co_await end_run(run);
      co_return std::unexpected(ImageBackendError::Kind::OutOfMemory);
    }
  }

  // sd-server has no identity-image field and clamps steps to 100: such runs go to sd-cli.
  const bool one_shot_only = backend == AnchorBackend::FluxKontextRef || backend == AnchorBackend::IpAdapterFaceSd15 ||
                             photomaker_run || effective.steps > kServerMaxSteps;
  if (!one_shot_only && co_await server_supervisor::is_warm_for(image, model.id)) {
    PreparedGeneration prepared{model.id,
                                model.kind,
                                prompt,
                                blank(effective.negative_prompt) ? std::nullopt : effective.negative_prompt,
                                effective.width,
                                effective.height,
                                effective.steps,
                                effective.cfg_scale,
                                seed,
                                effective.sampler,
                                effective.scheduler,
                                kept,
                                backend,
                                strength,
                                output_path};
    auto outcome = co_await server_lane::generate_via_server(
        image, std::move(prepared), paths, run ? std::optional<fs::path>(run->dir()) : std::nullopt, cancel,
        progress);
    if (outcome) {
      co_await end_run(run);
      guard.keep();
      co_return std::move(*outcome);
    }
    const auto& failure = outcome.error();
    if (failure.unavailable()) {
      log::info(kServerTarget, "resident server unavailable mid-request \u2014 falling back to CLI lane");
    } else if (failure.error->kind() == ImageBackendError::Kind::OutOfMemory && has_companions) {
      log::warn(kServerTarget,
                "resident server OOM on a companion model \u2014 surfacing typed OOM, NOT falling back to CLI");
      (void)co_await runner_io::secure_delete_file(output_path);
      co_await end_run(run);
      co_return std::unexpected(*failure.error);
    } else if (failure.error->kind() == ImageBackendError::Kind::Cancelled) {
      (void)co_await runner_io::secure_delete_file(output_path);
      co_await end_run(run);
      co_return std::unexpected(*failure.error);
    } else {
      log::info(kServerTarget, "resident server generation errored \u2014 falling back to CLI lane");
    }
  }

  OneShotPlan plan{model,    std::move(effective), std::move(prompt), std::move(kept), seed, backend,
                   run ? std::optional<fs::path>(run->dir()) : std::nullopt,
                   strength, output_id,            output_path};
  auto result =
      co_await generate_one_shot(std::move(plan), std::move(run), progress, cancel, paths, image->endpoints);
  if (result) guard.keep();
  co_return result;
}

// ---- the entry ----

asio::awaitable<GenerationResult> generate_image_with_progress_for_active_cancellable(
    state::ImageGenerationRequest request, std::optional<std::string> active_model_id, ProgressCallback progress,
    CancelFlag cancel, GenerationContext context) {
  const auto& paths = context.settings.download_paths;
  if (request.loras.empty() && !context.settings.active_loras.empty()) {
    // The settings' list may name LoRAs removed since it was saved: those are left out, not fatal.
    for (const auto& lora : context.settings.active_loras) {
      if (asset_path::resolve_lora_path(paths, lora.id))
        request.loras.push_back(lora);
      else
        log::warn(kTarget, "active LoRA from the settings is no longer installed \u2014 left out of the request",
                  {{"lora_id", lora.id}});
    }
  }
  if (auto valid = catalog::validate_generation_request(context.settings, request); !valid)
    co_return std::unexpected(valid.error());
  auto runner = StableDiffusionCppRunner::discover(*context.image);
  if (!runner) co_return std::unexpected(runner.error());

  const state::ImageGenerationRequest kept = request;
  auto first = co_await runner->generate_inner(std::move(request), progress, active_model_id, cancel, false, context);
  if (first || first.error().kind() != ImageBackendError::Kind::RunnerSubprocessFailed) co_return first;
  const bool had_face = kept.reference_image_b64.has_value() || kept.face_ref_b64.has_value();
  if (!had_face || photomaker::resolve_anchor_backend(paths, active_model_id) == AnchorBackend::None) co_return first;
  log::warn(kTarget,
            "face-anchored generation aborted on a subprocess assert; retrying WITHOUT the face anchor (graceful "
            "degrade)");
  co_return co_await runner->generate_inner(kept, progress, active_model_id, cancel, true, context);
}

}  // namespace quorva::image::runner
