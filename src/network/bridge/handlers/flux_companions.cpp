/*
 * Lets a phone ask which Flux companion files are installed, start an install of the missing ones
 * and cancel it. An install is registered first, then acknowledged with an accepted frame that
 * carries its id, then run as a detached task that owns its copies of the outbound queue and the
 * ids. That task sends progress without waiting and ends with a done or failed frame. A cancel
 * finds a running install through the registry in the shared state's context, so both requests
 * have to work on that same context.
 */
#include "network/bridge/handlers/flux_companions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <memory>
#include <utility>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/state_handle.hpp"

namespace quorva::network::bridge::handlers::flux_companions {

namespace asio = boost::asio;
namespace fc = image::flux_companions;
namespace installer = image::flux_companions::installer;
namespace log = diagnostics::log;
namespace flux = operations::flux_companions;
using nlohmann::json;

namespace {

// The state's context; without a state (a context that outlived it), the live settings and the production
// places.
flux::Context flux_of(const BridgeRuntimeContext& context) {
  if (auto state = context.state.lock()) return state->flux_companions_context();
  // No state (shutting down): a context of its own, whose registry no other request shares.
  return flux::Context{.settings = context.settings, .image = image::make_context()};
}

// Best effort: a slow or gone phone loses progress frames, never slows the download.
void offer_progress(const framing::OutboundSender& outbound, const std::string& request_id,
                    const std::string& install_id, const flux::Progress& p) {
  json payload = {{"install_id", install_id},
                  {"slot", fc::label(p.slot)},
                  {"downloaded", p.downloaded},
                  {"total", p.total},
                  {"overall_downloaded", p.overall_downloaded},
                  {"overall_total", p.overall_total}};
  (void)framing::offer_json(outbound, reply::ok(request_id, "install_flux_companions_progress", std::move(payload)));
}

}  // namespace

// Use one progress object for a whole install: its tally carries the slots already finished, so
// the overall count goes on instead of starting again at each slot.
void report_flux_install_progress(FluxInstallProgress& progress, fc::FluxCompanion slot,
                                  std::uint64_t downloaded, std::uint64_t total) {
  const auto overall = progress.overall(slot, downloaded);
  offer_progress(progress.outbound, progress.request_id, progress.install_id,
                 flux::Progress{slot, downloaded, total, overall, progress.overall_total});
}

json failed_frame(const std::string& request_id, const std::string& install_id,
                  const installer::CompanionInstallError& error) {
  json frame = {{"type", "install_flux_companions_failed"},
                {"request_id", request_id},
                {"install_id", install_id},
                {"reason", error.reason()}};
  // A cancelled install names no slot even if the error carries one; other errors name it when
  // known.
  if (error.kind != installer::CompanionInstallError::Kind::Cancelled && error.slot)
    frame["slot"] = fc::label(*error.slot);
  if (auto hint = error.hint()) frame["hint"] = std::move(*hint);
  return frame;
}

asio::awaitable<framing::Result<>> handle_flux_companion_status(router::Request request) {
  const auto context = flux_of(request.context);
  const fc::FluxCompanionStatus status = co_await flux::status(context);
  json payload = {{"vae_installed", status.vae_installed},
                  {"clip_l_installed", status.clip_l_installed},
                  {"t5xxl_installed", status.t5xxl_installed},
                  {"total_missing_bytes", status.total_missing_bytes},
                  {"has_flux_unet_only_model", status.has_flux_unet_only_model}};
  co_return co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, "flux_companion_status_reply", std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_install_flux_companions(router::Request request) {
  // Each later frame of the install repeats this id to tell the phone which request it belongs to,
  // so without it nothing is started.
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const std::string request_id = *request.request_id;
  framing::OutboundSender outbound = request.outbound;
  auto context = flux_of(request.context);
  // Registers the install before the phone learns its id, so a cancel sent right after the
  // accepted frame already finds the entry.
  auto started = flux::begin_install(context, flux::Door::phone);

  // Named, not a temporary inside the co_await: g++ 12 miscompiles brace-built JSON there.
  json accepted_frame =
      reply::ok(request_id, "install_flux_companions_accepted", json::object({{"install_id", started.install_id}}));
  // Sent before the task is spawned, so that accepted comes ahead of any progress frame.
  auto accepted = co_await framing::push_json(outbound, std::move(accepted_frame));
  if (!accepted) {
    // No task will ever unregister it.
    context.image->flux_installs.remove(started.install_id);
    co_return accepted;
  }
  // The task shares this coroutine's executor but outlives the request, so it takes its arguments
  // by value. Being detached, it hands no result back: the outcome reaches the phone through the
  // frames it sends.
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_bridge_flux_companions_install(std::move(outbound), request_id, std::move(started),
                                                    std::move(context)),
                 asio::detached);
  co_return framing::Result<>{};
}

asio::awaitable<framing::Result<>> handle_cancel_install_flux_companions(router::Request request) {
  // Stays empty when the key is missing or not a string, and is then judged by cancel_install like
  // another id.
  std::string install_id;
  if (const auto it = request.frame.find("install_id"); it != request.frame.end() && it->is_string())
    install_id = it->get<std::string>();
  const auto context = flux_of(request.context);
  // Two layers: none means the id was not looked up, while true or false is the answer of the
  // lookup. No frame goes back from here; a cancelled install reports through its own failed
  // frame.
  const auto cancelled = flux::cancel_install(context, install_id, flux::Door::phone);
  // An id of the wrong length is not looked up, nor logged.
  if (!cancelled) co_return framing::Result<>{};
  log::info(kTarget, "cancel_install_flux_companions",
            {{"install_id", install_id}, {"cancelled", *cancelled}});
  co_return framing::Result<>{};
}

asio::awaitable<void> run_bridge_flux_companions_install(framing::OutboundSender outbound,
                                                         std::string request_id, flux::Started started,
                                                         flux::Context context) {
  // Copied before started is moved into run_install; the log lines and final frames still need it.
  const std::string install_id = started.install_id;
  flux::ProgressSink on_progress = [outbound, request_id, install_id](const flux::Progress& p) {
    offer_progress(outbound, request_id, install_id, p);
  };
  const auto result = co_await flux::run_install(context, std::move(started), std::move(on_progress));
  if (result) {
    log::info(kTarget, "Flux companion install complete", {{"install_id", install_id}});
    json done = reply::ok(request_id, "install_flux_companions_done",
                          json::object({{"install_id", install_id}, {"installed", *result}}));
    (void)co_await framing::push_json(outbound, std::move(done));
    co_return;
  }
  const auto& error = result.error();
  // Split so that the slot is read only when there is one; a cancelled install is logged without
  // it, as in failed_frame.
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
