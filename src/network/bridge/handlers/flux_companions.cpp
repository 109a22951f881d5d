#include "network/bridge/handlers/flux_companions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <memory>
#include <utility>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::flux_companions {

namespace asio = boost::asio;
namespace fc = image::flux_companions;
namespace installer = image::flux_companions::installer;
namespace log = diagnostics::log;
using nlohmann::json;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

asio::awaitable<config::DesktopSettings> live_settings(const BridgeRuntimeContext& context) {
  auto guard = co_await context.settings->read();
  co_return *guard;
}

// Where the companions come from: the model hub of the image side's places (production when the context
// carries no state), its files over loopback http exactly when the hub is allowed there.
installer::Context install_context(const BridgeRuntimeContext& context, config::DesktopSettings settings) {
  installer::Context c;
  if (auto state = context.state.lock()) c.hub = state->image_services().llm;
  c.downloads.allow_loopback_http = c.hub.allow_loopback_http;
  c.settings = std::move(settings);
  return c;
}

}  // namespace

void report_flux_install_progress(FluxInstallProgress& progress, fc::FluxCompanion slot,
                                  std::uint64_t downloaded, std::uint64_t total) {
  std::uint64_t completed = 0;
  {
    std::lock_guard lock(progress.mutex);
    if (progress.last_slot && *progress.last_slot != slot)
      progress.completed_bytes =
          saturating_add(progress.completed_bytes, fc::expected_size(*progress.last_slot));
    progress.last_slot = slot;
    completed = progress.completed_bytes;
  }
  json payload = {{"install_id", progress.install_id},
                  {"slot", fc::label(slot)},
                  {"downloaded", downloaded},
                  {"total", total},
                  {"overall_downloaded", saturating_add(completed, downloaded)},
                  {"overall_total", progress.overall_total}};
  // Best effort: a slow or gone phone loses progress frames, never slows the download.
  (void)framing::offer_json(
      progress.outbound,
      reply::ok(progress.request_id, "install_flux_companions_progress", std::move(payload)));
}

json failed_frame(const std::string& request_id, const std::string& install_id,
                  const installer::CompanionInstallError& error) {
  json frame = {{"type", "install_flux_companions_failed"},
                {"request_id", request_id},
                {"install_id", install_id},
                {"reason", error.reason()}};
  if (error.kind != installer::CompanionInstallError::Kind::Cancelled && error.slot)
    frame["slot"] = fc::label(*error.slot);
  if (auto hint = error.hint()) frame["hint"] = std::move(*hint);
  return frame;
}

asio::awaitable<framing::Result<>> handle_flux_companion_status(router::Request request) {
  const auto settings = co_await live_settings(request.context);
  const fc::FluxCompanionStatus status = co_await fc::status(settings.download_paths);
  json payload = {{"vae_installed", status.vae_installed},
                  {"clip_l_installed", status.clip_l_installed},
                  {"t5xxl_installed", status.t5xxl_installed},
                  {"total_missing_bytes", status.total_missing_bytes},
                  {"has_flux_unet_only_model", status.has_flux_unet_only_model}};
  co_return co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, "flux_companion_status_reply", std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_install_flux_companions(router::Request request) {
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string request_id = *request.request_id;
  framing::OutboundSender outbound = request.outbound;
  std::string install_id = install_registry::new_install_id();
  auto cancel = install_registry::register_install(install_id);

  // Named, not a temporary inside the co_await: g++ 12 miscompiles brace-built JSON there.
  json accepted_frame =
      reply::ok(request_id, "install_flux_companions_accepted", json::object({{"install_id", install_id}}));
  auto accepted = co_await framing::push_json(outbound, std::move(accepted_frame));
  if (!accepted) {
    // No task will ever unregister it.
    install_registry::unregister_install(install_id);
    co_return accepted;
  }
  auto settings = co_await live_settings(request.context);
  auto context = install_context(request.context, std::move(settings));
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_bridge_flux_companions_install(std::move(outbound), request_id, std::move(install_id),
                                                    std::move(cancel), std::move(context)),
                 asio::detached);
  co_return framing::Result<>{};
}

asio::awaitable<framing::Result<>> handle_cancel_install_flux_companions(router::Request request) {
  std::string install_id;
  if (const auto it = request.frame.find("install_id"); it != request.frame.end() && it->is_string())
    install_id = it->get<std::string>();
  if (install_id.empty() || install_id.size() > kMaxInstallIdBytes) co_return framing::Result<>{};
  const bool cancelled = install_registry::cancel_install(install_id);
  log::info(kTarget, "cancel_install_flux_companions",
            {{"install_id", install_id}, {"cancelled", cancelled}});
  co_return framing::Result<>{};
}

asio::awaitable<void> run_bridge_flux_companions_install(framing::OutboundSender outbound,
                                                         std::string request_id, std::string install_id,
                                                         install_registry::CancelFlag cancel,
                                                         installer::Context context) {
  auto progress = std::make_shared<FluxInstallProgress>();
  progress->request_id = request_id;
  progress->install_id = install_id;
  progress->outbound = outbound;
  {
    const fc::FluxCompanionStatus before = co_await fc::status(context.settings.download_paths);
    for (const auto slot : fc::missing_companions(before))
      progress->overall_total = saturating_add(progress->overall_total, fc::expected_size(slot));
  }
  auto on_progress = [progress](fc::FluxCompanion slot, std::uint64_t downloaded, std::uint64_t total) {
    report_flux_install_progress(*progress, slot, downloaded, total);
  };
  const auto paths = context.settings.download_paths;
  const auto result = co_await installer::install_all(std::move(context), std::move(on_progress), cancel);
  install_registry::unregister_install(install_id);

  if (result) {
    log::info(kTarget, "Flux companion install complete", {{"install_id", install_id}});
    const fc::FluxCompanionStatus now = co_await fc::status(paths);
    const bool installed = now.vae_installed && now.clip_l_installed && now.t5xxl_installed;
    json done = reply::ok(request_id, "install_flux_companions_done",
                          json::object({{"install_id", install_id}, {"installed", installed}}));
    (void)co_await framing::push_json(outbound, std::move(done));
    co_return;
  }
  const auto& error = result.error();
  if (error.kind == installer::CompanionInstallError::Kind::Cancelled || !error.slot) {
    log::warn(kTarget, "Flux companion install failed",
              {{"install_id", install_id}, {"reason", error.reason()}});
  } else {
    log::warn(kTarget, "Flux companion install failed",
              {{"install_id", install_id}, {"reason", error.reason()}, {"slot", fc::label(*error.slot)}});
  }
  (void)co_await framing::push_json(outbound, failed_frame(request_id, install_id, error));
}

}  // namespace quorva::network::bridge::handlers::flux_companions
