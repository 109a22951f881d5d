/*
 * Finds sd-server, starts it for one model, probes it until it answers, and stops it again. The
 * caller marks the warm with begin_warming; warm_for_model then takes another model's server out
 * of the slot, kills it, spawns the new one and installs it once wait_for_ready succeeds. Other
 * tasks follow this through the two flags, the warming id and the settle counter. The activation
 * epoch ties teardown to a running warm, which reads it at its start and compares it while probing
 * and again under the slot's lock before installing.
 */
#include "image/runner/server_supervisor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include "diagnostics/log.hpp"
#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/endpoints.hpp"
#include "image/format.hpp"
#include "image/photomaker.hpp"
#include "image/runner_io.hpp"
#include "image/vram_budget.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/first_of.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/client.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace quorva::image::runner::server_supervisor {
namespace {

using Clock = std::chrono::steady_clock;

// Each call publishes a number of its own: cell and counter start at 0, so the first settle sets 1
// and the second 2. Callers change the markers and the slot first, because a woken waiter looks at
// them at once.
void wake_settle_waiters(ServerState& server) {
  server.warm_settled.set(server.settles.fetch_add(1) + 1);
}

// A regular file (links followed) at `path`.
bool regular_file(const fs::path& path) {
  // The error code overload turns a failed lookup, such as a missing path, into false instead of
  // an exception.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Reads the link Linux keeps to the running program. On nullopt, discover_server_binary leaves out
// the folders around it.
std::optional<fs::path> running_program_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// A child that did not die within its wait is reaped on the blocking pool, so no task waits on it.
void drop_in_background(runtime::process::Child child) {
  auto held = std::make_shared<runtime::process::Child>(std::move(child));
  asio::post(runtime::blocking_pool(), [held]() mutable { held.reset(); });
}

// Kills the server and waits for its exit at most `wait`; false when it did not exit in time.
asio::awaitable<bool> kill_and_wait_at_most(ResidentServer& server, std::chrono::milliseconds wait) {
  server.child.signal(SIGKILL);
  if (server.exit.valid()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    // Index 0 is the exit watch and index 1 the timer, so true means the exit came first.
    auto first = co_await runtime::first_of(server.exit.wait(), timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  }
  // Without a valid watch the child itself is waited for, under the same limit.
  auto done = co_await server.child.wait_for(wait);
  co_return !done.timed_out;
}

// Ends ownership after a kill. An exited server is dropped here, as there is nothing left to wait
// for; one still dying hands its child to the pool.
void release(ResidentServer server, bool exited) {
  if (exited)
    server = {};
  else
    drop_in_background(std::move(server.child));
}

// Under the slot's lock: empties the slot when its process has exited. True when it did.
bool reap_locked(ServerState& server, std::optional<ResidentServer>& slot) {
  // The caller passes the slot it has locked. With no server, or one still running, nothing
  // changes and no waiter is woken.
  if (!slot || !slot->exit.exited()) return false;
  log::warn(kLogTarget, "resident image server exited unexpectedly — clearing slot",
            {{"model_id_len", slot->model_id.size()}});
  // Flag and slot are cleared before the wake-up, so a waiter doesn't take the dead server for a
  // warm one. The warming markers stay, since a warm calls this too, after its caller has set
  // them.
  server.model_present.store(false);
  slot.reset();
  wake_settle_waiters(server);
  return true;
}

// How a readiness wait ended. superseded means a teardown moved the epoch and becomes Cancelled in
// warm_for_model; timed_out and child_exited become EngineUnavailable unless the epoch has moved
// by then.
enum class Ready { ready, timed_out, child_exited, superseded };

// One probe: our child is alive, holds the port's listening socket and answers the probe path with 2xx.
bool child_answers(const runtime::process::ExitWatch& exit, std::uint16_t port, const runtime::http::Options& options) {
  runtime::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(kReadyPath);
  auto response = runtime::http::fetch(request, options);
  // A 2xx alone proves little, as another program could have taken the port after the check in
  // warm_for_model. The answer counts only if our child is still running and its pid owns the
  // listening socket.
  if (!response || !response->success()) return false;
  if (exit.exited()) return false;
  return llm::server::spawn::proc_table::owns_listening_port(exit.pid(), port);
}

// Sleeps, or returns early (true) when the child exits meanwhile.
asio::awaitable<bool> pause_or_exit(std::chrono::milliseconds pause, const runtime::process::ExitWatch& exit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  // Here the timer is index 0 and the exit index 1, the reverse of kill_and_wait_at_most.
  auto first = co_await runtime::first_of(timer.async_wait(asio::use_awaitable), exit.wait());
  co_return first.index() == 1;
}

// Probes until ready or the deadline; one last probe once the deadline has passed.
asio::awaitable<Ready> wait_for_ready(const runtime::process::ExitWatch& exit, const Endpoints& ep,
                                      const ServerState& server, std::uint64_t epoch) {
  runtime::http::Options options;
  options.connect_timeout = ep.image_server_probe_timeout;
  options.total_timeout = ep.image_server_probe_timeout;
  // A redirect then fails the 2xx test instead of leading the probe to another address.
  options.follow_redirects = false;
  options.allow_loopback_http = true;
  options.max_body_bytes = 1ULL << 20;
  const auto port = ep.image_server_port;
  const auto deadline = Clock::now() + ep.image_server_ready_timeout;
  for (;;) {
    if (exit.exited()) co_return Ready::child_exited;
    if (server.activation_epoch.load() != epoch) co_return Ready::superseded;
    // Taken before the probe, so timed_out comes only after a probe begun at or past the deadline.
    // With a limit of 10 s, a probe begun at 9.8 s that fails is followed by a pause and one more
    // probe; the whole wait can exceed the limit by that much.
    const bool last = Clock::now() >= deadline;
    if (co_await runtime::blocking([&] { return child_answers(exit, port, options); })) co_return Ready::ready;
    // A child that died during the last probe is reported as exited, not as a timeout.
    if (exit.exited()) co_return Ready::child_exited;
    if (last) co_return Ready::timed_out;
    if (co_await pause_or_exit(ep.image_server_probe_interval, exit)) co_return Ready::child_exited;
  }
}

std::string_view to_string(Ready ready) {
  switch (ready) {
    case Ready::ready: return "ready";
    case Ready::timed_out: return "timed_out";
    case Ready::child_exited: return "child_exited";
    case Ready::superseded: return "superseded";
  }
  return "timed_out";
}

// Only logs: a warm goes ahead whatever the verdict.
asio::awaitable<void> log_warm_budget(const WarmContext& context, const std::string& model_id, state::ImageModelKind kind,
                                      const fs::path& model_path, const std::optional<fs::path>& llm_model_file) {
  const auto machine =
      co_await vram_budget::probe_machine_async(context.llm_endpoints, context.settings.vram_auto_swap_mode);
  // Without a language model file the footprint is asked for with no path and a context of 0;
  // otherwise the context comes from the settings for that file.
  const auto verdict = co_await runtime::blocking([&] {
    const std::uint64_t llm_mib =
        llm_model_file ? vram_budget::estimate_resident_llm_footprint_mib(
                             llm_model_file, vram_budget::running_ctx(context.settings, *llm_model_file))
                       : vram_budget::estimate_resident_llm_footprint_mib(std::nullopt, 0);
    return vram_budget::preflight_warm_budget(context.settings.download_paths, model_id, kind, model_path, llm_mib,
                                              machine, vram_budget::probe_available_ram_mib());
  });
  namespace v = vram_budget::verdict;
  // Info when the budget fits or total VRAM is unknown, warn when VRAM or system RAM looks too
  // small. Nothing is returned, so no verdict can stop the warm.
  if (const auto* fits = std::get_if<v::Fits>(&verdict)) {
    log::info(kLogTarget, "warm-time OOM-guard: budget fits — proceeding to spawn",
              {{"total_vram_mib", fits->total_vram_mib},
               {"image_footprint_mib", fits->image_mib},
               {"llm_footprint_mib", fits->llm_mib}});
  } else if (const auto* unknown = std::get_if<v::VramUnknown>(&verdict)) {
    log::info(kLogTarget, "warm-time OOM-guard: total VRAM unknown — failing open, proceeding to spawn",
              {{"image_footprint_mib", unknown->image_mib}, {"llm_footprint_mib", unknown->llm_mib}});
  } else if (const auto* small = std::get_if<v::VramTooSmall>(&verdict)) {
    log::warn(kLogTarget,
              "warm-time budget: LLM + image + headroom exceed total VRAM — proceeding anyway (advisory, "
              "user-accepted risk)",
              {{"total_vram_mib", small->total_vram_mib},
               {"image_footprint_mib", small->image_mib},
               {"llm_footprint_mib", small->llm_mib},
               {"max_llm_mib", small->max_llm_mib}});
  } else if (const auto* ram = std::get_if<v::HostRamTooSmall>(&verdict)) {
    log::warn(kLogTarget,
              "warm-time budget: load-time working set exceeds available system RAM — proceeding anyway "
              "(advisory, user-accepted risk)",
              {{"available_ram_mib", ram->available_ram_mib},
               {"image_footprint_mib", ram->image_host_mib},
               {"llm_footprint_mib", ram->llm_mib},
               {"needed_ram_mib", ram->needed_ram_mib}});
  }
}

}  // namespace

// Warming wins when both flags are set, as at a switch while the old server still holds the slot.
// A finished warm sets model_present before settle_warming clears model_warming, so a reader sees
// no idle in between.
ImageWarmState warm_state(const ImageContext& image) {
  if (image.server.model_warming.load()) return ImageWarmState::warming;
  if (image.server.model_present.load()) return ImageWarmState::warm;
  return ImageWarmState::idle;
}

std::optional<fs::path> discover_server_binary(const ImageContext& image) {
  const auto& ep = image.endpoints;
  // The variable counts only if it is set, not empty and names a regular file; otherwise the
  // search goes on in the folders below.
  if (!ep.image_server_variable.empty()) {
    if (const char* named = std::getenv(ep.image_server_variable.c_str());
        named != nullptr && *named != '\0') {
      fs::path candidate(named);
      if (regular_file(candidate)) return candidate;
    }
  }
  // Order decides: the first folder that holds the program wins, so a copy in the runner folder
  // hides one in the resources.
  std::vector<fs::path> dirs;
  dirs.push_back(asset_path::image_runner_dir());
  if (auto resources = image.resource_dir.get()) {
    dirs.push_back(*resources / "binaries" / "sd-runner");
    dirs.push_back(*resources / "sd-runner");
  }
  if (auto exe_dir = running_program_dir()) {
    dirs.push_back(*exe_dir);
    dirs.push_back(*exe_dir / "sd-runner");
    dirs.push_back(*exe_dir / "binaries" / "sd-runner");
    // Two levels up: a program in /opt/app/usr/bin gives /opt/app.
    const fs::path grand = exe_dir->parent_path().parent_path();
    std::error_code ec;
    if (!grand.empty() && fs::is_directory(grand, ec)) dirs.push_back(grand / "binaries" / "sd-runner");
  }
  for (const auto& dir : dirs) {
    fs::path candidate = dir / kProgramName;
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool server_lane_available(const ImageContext& image) {
  // Searches the disk at each call and keeps no result, so a runner installed meanwhile is found
  // the next time.
  return discover_server_binary(image).has_value();
}

std::optional<std::pair<fs::path, state::ImageModelKind>> resolve_model_for_warm(const config::DownloadPaths& paths,
                                                                               std::string_view model_id) {
  for (const auto& model : catalog::list_image_models(paths, std::nullopt)) {
    // The given id may lack the file extension, so the path is looked up by the catalog's own id.
    // The first match decides: if its file can't be resolved the answer is nullopt, without trying
    // later entries.
    if (!format::image_model_id_matches(model.id, model_id)) continue;
    auto path = asset_path::resolve_image_model_path(paths, model.id);
    if (!path) return std::nullopt;
    return std::pair{*path, model.kind};
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, ImageBackendError> build_server_args(const config::DownloadPaths& paths,
                                                                           std::string_view model_id,
                                                                           state::ImageModelKind kind,
                                                                           const fs::path& model_path,
                                                                           std::uint16_t port) {
  std::vector<std::string> args;
  // A Flux file holds only the diffusion model, so its VAE and text encoders are passed as
  // separate files; other kinds load through -m alone.
  if (kind == state::ImageModelKind::Flux) {
    args = {"--diffusion-model", model_path.native()};
    using runner_io::Companion;
    const auto vae = runner_io::find_aux_model(paths, Companion::vae, model_path);
    const auto clip_l = runner_io::find_aux_model(paths, Companion::clip_l, model_path);
    const auto t5xxl = runner_io::find_aux_model(paths, Companion::t5xxl, model_path);
    std::string missing;
    // Gathers the absent names before failing, so one error lists them all: with only clip_l
    // found, missing becomes "vae,t5xxl".
    auto note = [&](const std::optional<fs::path>& found, std::string_view name) {
      if (found) return;
      if (!missing.empty()) missing += ",";
      missing += name;
    };
    note(vae, "vae");
    note(clip_l, "clip_l");
    note(t5xxl, "t5xxl");
    if (!missing.empty()) return std::unexpected(ImageBackendError::flux_companions_missing(std::move(missing)));
    // All three hold a value here, since an absent one has returned above.
    args.insert(args.end(), {"--vae", vae->native(), "--clip_l", clip_l->native(), "--t5xxl",
                             t5xxl->native(), "--clip-on-cpu"});
  } else {
    args = {"-m", model_path.native()};
  }
  args.emplace_back("--diffusion-fa");
  if (photomaker::resolve_anchor_backend(paths, std::string(model_id)) == photomaker::AnchorBackend::PhotoMakerV1) {
    args.emplace_back("--photo-maker");
    args.push_back(photomaker::photomaker_v1_path().native());
  }
  args.emplace_back("--lora-model-dir");
  args.push_back(asset_path::loras_dir(paths).native());
  // Loopback only, on the port that child_answers probes.
  args.insert(args.end(), {"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(port)});
  return args;
}

void begin_warming(ImageContext& image, std::string_view model_id) {
  // Flag and id are read separately: warm_state looks at the flag, await_warm_settle_for at the
  // id. A second call just replaces the id.
  image.server.model_warming.store(true);
  std::lock_guard lk(image.server.warming_id_mutex);
  image.server.warming_id = std::string(model_id);
}

void settle_warming(ImageContext& image) {
  // Both markers go before the wake-up. A waiter takes its watcher and then reads the id; if the
  // id were cleared after the wake-up, it could find the old one and sleep until the next settle
  // or its deadline.
  image.server.model_warming.store(false);
  {
    std::lock_guard lk(image.server.warming_id_mutex);
    image.server.warming_id.reset();
  }
  wake_settle_waiters(image.server);
}

std::optional<std::string> warming_model_id(ImageContext& image) {
  // Returns a copy made under the mutex, since another thread may replace the string right after.
  std::lock_guard lk(image.server.warming_id_mutex);
  return image.server.warming_id;
}

// Each co_return below comes after a settle_warming. One without it would leave the state at
// warming and keep waiters asleep until their deadline. The parameters are taken by value so that
// they live in the coroutine across its suspensions.
asio::awaitable<std::expected<void, ImageBackendError>> warm_for_model(
    ImageHandle image, std::string model_id, fs::path model_path, state::ImageModelKind kind,
    std::optional<fs::path> llm_model_file, WarmContext context) {
  auto& server_state = image->server;
  // Read before the first suspension, so a teardown at a later point of this warm shows as a
  // changed number.
  const std::uint64_t epoch = server_state.activation_epoch.load();
  const Endpoints* ep = &image->endpoints;
  const auto program = co_await runtime::blocking([&] { return discover_server_binary(*image); });
  if (!program) {
    // exchange returns the old value, so only the first caller logs, even when two arrive
    // together.
    if (!server_state.logged_missing.exchange(true)) {
      log::info(kLogTarget, "no sd-server binary discoverable — resident lane disabled, using CLI lane");
    }
    settle_warming(*image);
    co_return std::unexpected(ImageBackendError::Kind::EngineUnavailable);
  }

  // Held until the coroutine ends, so warms run one at a time. Of two warms for the same model,
  // the second waits here and then finds the first one's server in the slot.
  auto warm_lock = co_await server_state.warm_lock.lock();
  auto slot = co_await server_state.resident.lock();
  // Clears a crashed server first; its id could otherwise match below and the warm would report
  // success with no process behind it.
  reap_locked(server_state, *slot);
  if (*slot && (*slot)->model_id == model_id) {
    settle_warming(*image);
    co_return std::expected<void, ImageBackendError>{};
  }
  std::optional<ResidentServer> previous;
  if (*slot) {
    log::info(kLogTarget, "image model switch — respawning resident server");
    server_state.model_present.store(false);
    // Moving out of an optional leaves it engaged with a moved-from value, so the slot needs the
    // reset to read as empty.
    previous = std::move(*slot);
    slot->reset();
  }
  // Given back before the slow part, so is_warm_for, reap_if_dead and teardown don't wait for a
  // kill and a model load.
  slot.unlock();

  // Set again although the caller did it, because an earlier warm that held warm_lock clears the
  // markers when it settles.
  begin_warming(*image, model_id);

  // The old process goes first, as both servers use the same port and would otherwise need memory
  // together.
  if (previous) {
    const bool exited = co_await kill_and_wait_at_most(*previous, ep->image_server_switch_kill_wait);
    // Overrunning the wait doesn't stop the warm here, but if the old process still holds the
    // port, the port check below ends it with EngineUnavailable.
    if (!exited) {
      log::warn(kLogTarget,
                "previous resident child did not exit within 15 s of kill — proceeding; OOM probe may "
                "under-report free VRAM");
    }
    release(std::move(*previous), exited);
    previous.reset();
  }

  // Comes after the kill, so that memory the old server gave back shows in the probe.
  co_await log_warm_budget(context, model_id, kind, model_path, llm_model_file);

  const auto port = ep->image_server_port;
  auto args = co_await runtime::blocking(
      [&] { return build_server_args(context.settings.download_paths, model_id, kind, model_path, port); });
  if (!args) {
    settle_warming(*image);
    co_return std::unexpected(args.error());
  }

  // The port is tried before the start: a program already there would answer our probes.
  if (!co_await runtime::blocking([port] { return llm::server::spawn::proc_table::loopback_port_free(port); })) {
    log::warn(kLogTarget, "image server port is taken by another program — resident lane disabled",
              {{"port", port}});
    settle_warming(*image);
    co_return std::unexpected(ImageBackendError::Kind::EngineUnavailable);
  }

  runtime::process::Command command;
  command.program = *program;
  command.args = std::move(*args);
  // Lets the loader find shared libraries that lie beside the program.
  runner_io::prepend_path_env(command, "LD_LIBRARY_PATH", program->parent_path());
  // Taken before the spawn, so model_load_ms covers the process start as well as the load.
  const auto started_at = Clock::now();
  auto child = co_await runtime::process::spawn(std::move(command));
  if (!child) {
    log::warn(kLogTarget, "failed to start sd-server", {{"error", child.error().text()}});
    settle_warming(*image);
    co_return std::unexpected(ImageBackendError::Kind::EngineUnavailable);
  }
  ResidentServer server{std::move(*child), {}, model_id};
  server.exit = server.child.exit_watch();

  // The slot is unlocked and empty during the load, so a teardown that comes now finds nothing to
  // kill; the moved epoch is what tells this warm.
  const Ready ready = co_await wait_for_ready(server.exit, *ep, server_state, epoch);
  if (ready == Ready::ready) {
    const auto load_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count();
    auto resident = co_await server_state.resident.lock();
    // Compared under the slot's lock, which teardown requests only after moving the epoch, say
    // from 4 to 5. Either the 5 is seen here and nothing is installed, or the move comes later and
    // teardown, once it has the lock, finds the new server in the slot and kills it.
    if (server_state.activation_epoch.load() == epoch) {
      log::info(kLogTarget, "resident image server warm — model loaded, ready to serve",
                {{"model_load_ms", load_ms}, {"kind", format::to_string(kind)}, {"port", port}});
      *resident = std::move(server);
      server_state.model_present.store(true);
      // Unlocked before the settle, because woken waiters call is_warm_for, which needs this lock.
      resident.unlock();
      settle_warming(*image);
      co_return std::expected<void, ImageBackendError>{};
    }
  }

  // Also catches a timeout or exit that coincided with a teardown, so the caller gets Cancelled
  // rather than an engine failure. The new server never reached the slot, so it has to be killed
  // here.
  if (ready == Ready::superseded || server_state.activation_epoch.load() != epoch) {
    log::info(kLogTarget, "resident image server torn down during its warm — discarding the new server");
    const bool exited = co_await kill_and_wait_at_most(server, ep->image_server_kill_wait);
    release(std::move(server), exited);
    settle_warming(*image);
    co_return std::unexpected(ImageBackendError::Kind::Cancelled);
  }

  log::warn(kLogTarget, "resident server failed to become ready — killing + falling back to CLI",
            {{"timeout_s", std::chrono::duration_cast<std::chrono::seconds>(ep->image_server_ready_timeout).count()},
             {"outcome", to_string(ready)}});
  // Reached only with timed_out or child_exited. The server is still held locally, and the slot
  // stays empty.
  const bool exited = co_await kill_and_wait_at_most(server, ep->image_server_kill_wait);
  settle_warming(*image);
  release(std::move(server), exited);
  co_return std::unexpected(ImageBackendError::Kind::EngineUnavailable);
}

asio::awaitable<bool> is_warm_for(ImageHandle image, std::string model_id) {
  // During a teardown the answer comes after its kill wait. Only the ids are compared; whether the
  // process has died is left to reap_if_dead.
  auto slot = co_await image->server.resident.lock();
  co_return slot->has_value() && (*slot)->model_id == model_id;
}

asio::awaitable<void> await_warm_settle_for(ImageHandle image, std::string model_id,
                                            std::chrono::milliseconds timeout) {
  if (co_await is_warm_for(image, model_id)) co_return;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Watch before looking, so a settle in between is seen.
    auto watcher = image->server.warm_settled.watch();
    // The same match the generation's gate used to decide to wait here (an id with or without its extension).
    const auto warming = warming_model_id(*image);
    // No warm, or one for another model, leaves nothing to wait for. The return carries no
    // verdict, so the caller has to check the state itself.
    if (!warming || !format::image_model_id_matches(*warming, model_id)) co_return;
    if (Clock::now() >= deadline) {
      log::warn(kLogTarget, "await_warm_settle timed out — proceeding on current warm verdict");
      co_return;
    }
    // Set to a fixed point in time, so settles that lead to another round don't stretch the total
    // wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await runtime::first_of(watcher.changed(), timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return;
    // The settle may belong to another warm or to a reaped server; if this model isn't warm, the
    // next round looks at the warming id again.
    if (co_await is_warm_for(image, model_id)) co_return;
  }
}

asio::awaitable<void> reap_if_dead(ImageHandle image) {
  // Held through the grace time, so the server judged at the end is the one waited for.
  auto slot = co_await image->server.resident.lock();
  // A server that dropped the connection because it is crashing exits a moment later: give its exit that
  // moment before deciding it is alive.
  if (*slot && !(*slot)->exit.exited()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, image->endpoints.image_server_exit_grace);
    (void)co_await runtime::first_of((*slot)->exit.wait(), timer.async_wait(asio::use_awaitable));
  }
  reap_locked(image->server, *slot);
}

asio::awaitable<void> teardown(ImageHandle image) {
  // Must come before the lock is requested; the epoch check in warm_for_model relies on this
  // order.
  image->server.activation_epoch.fetch_add(1);
  const Endpoints* ep = &image->endpoints;
  // Kept across the kill wait, so a new warm can't get past its own slot check and try the port
  // meanwhile.
  auto slot = co_await image->server.resident.lock();
  if (*slot) {
    image->server.model_present.store(false);
    log::info(kLogTarget, "tearing down resident image server");
    ResidentServer server = std::move(**slot);
    slot->reset();
    const bool exited = co_await kill_and_wait_at_most(server, ep->image_server_kill_wait);
    release(std::move(server), exited);
  }
  // Done with an empty slot too, as a warm may be loading then and its waiters need the wake-up.
  settle_warming(*image);
}

void teardown_blocking(ImageContext& image) {
  image.server.activation_epoch.fetch_add(1);
  // Declared outside the locked block, so the child is dropped only after the lock is released.
  std::optional<ResidentServer> gone;
  {
    auto slot = image.server.resident.lock_blocking();
    if (*slot) {
      (*slot)->child.signal(SIGKILL);
      log::info(kLogTarget, "resident image server killed during desktop shutdown");
    }
    image.server.model_present.store(false);
    gone = std::move(*slot);
    slot->reset();
    settle_warming(image);
  }
  // Killed above; the reap is immediate.
  gone.reset();
}

}  // namespace quorva::image::runner::server_supervisor
