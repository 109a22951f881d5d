#include "ipc/commands/images/companions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <limits>
#include <utility>

#include "diagnostics/log.hpp"
#include "image/events.hpp"
#include "image/flux_companions.hpp"
#include "ipc/commands.hpp"
#include "operations/flux_companions.hpp"
#include "state/app_state.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::images::companions {

namespace {

namespace asio = boost::asio;
namespace fc = image::flux_companions;
using StatePtr = std::shared_ptr<state::AppState>;
using AppPtr = std::shared_ptr<runtime::AppHandle>;

namespace flux = operations::flux_companions;

asio::awaitable<void> run_install(AppPtr app, flux::Context context, flux::Started started) {
  const std::string install_id = started.install_id;
  flux::ProgressSink on_progress = [app, install_id](const flux::Progress& p) {
    FluxCompanionProgressPayload payload{install_id,   std::string(fc::label(p.slot)), p.downloaded, p.total,
                                         p.overall_downloaded, p.overall_total};
    emit(app, image::events::kFluxCompanionsInstallProgress, payload.to_json());
  };
  const auto result = co_await flux::run_install(context, std::move(started), std::move(on_progress));
  if (result) {
    FluxCompanionDonePayload done;
    done.install_id = install_id;
    done.installed = *result;
    std::string payload = done.to_json();
    emit(app, image::events::kFluxCompanionsInstallDone, std::move(payload));
    co_return;
  }
  const auto& error = result.error();
  FluxCompanionFailedPayload failed{install_id, std::string(error.reason()), std::nullopt, error.hint()};
  if (error.slot) failed.slot = std::string(fc::label(*error.slot));
  emit(app, image::events::kFluxCompanionsInstallFailed, failed.to_json());
}

}  // namespace

std::string ipc_new_install_id() { return operations::flux_companions::new_install_id(); }

std::string FluxCompanionProgressPayload::to_json() const {
  storage::json::Writer w;
  w.begin_object();
  w.key("install_id").string(install_id);
  w.key("slot").string(slot);
  w.key("downloaded").unsigned_integer(downloaded);
  w.key("total").unsigned_integer(total);
  w.key("overall_downloaded").unsigned_integer(overall_downloaded);
  w.key("overall_total").unsigned_integer(overall_total);
  w.end_object();
  return w.take();
}

std::string FluxCompanionDonePayload::to_json() const {
  storage::json::Writer w;
  w.begin_object();
  w.key("install_id").string(install_id);
  w.key("installed").boolean(installed);
  w.end_object();
  return w.take();
}

std::string FluxCompanionFailedPayload::to_json() const {
  storage::json::Writer w;
  w.begin_object();
  w.key("install_id").string(install_id);
  w.key("reason").string(reason);
  if (slot) w.key("slot").string(*slot);
  if (hint) w.key("hint").string(*hint);
  w.end_object();
  return w.take();
}

asio::awaitable<Outcome> get_flux_companion_status(StatePtr state) {
  const auto context = state->flux_companions_context();
  const auto status = co_await operations::flux_companions::status(context);
  storage::json::Writer w;
  status.write(w);
  co_return w.take();
}

asio::awaitable<Outcome> install_flux_companions(AppPtr app, StatePtr state) {
  namespace flux = operations::flux_companions;
  auto context = state->flux_companions_context();
  auto started = flux::begin_install(context, flux::Door::window);
  const std::string install_id = started.install_id;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_install(app, std::move(context), std::move(started)), asio::detached);
  storage::json::Writer w;
  w.string(install_id);
  co_return w.take();
}

asio::awaitable<Outcome> cancel_install_flux_companions(StatePtr state, std::string install_id) {
  namespace flux = operations::flux_companions;
  if (!flux::cancel_install(state->flux_companions_context(), install_id, flux::Door::window))
    co_return std::unexpected(IpcError(IpcError::Kind::invalid_input));
  co_return "null";
}

void add_commands(CommandList& list) {
  using namespace arg;
  list.task(35, "get_flux_companion_status", get_flux_companion_status, State{});
  list.task(36, "install_flux_companions", install_flux_companions, App{}, State{});
  list.task(37, "cancel_install_flux_companions", cancel_install_flux_companions, State{}, text("installId"));
}

}  // namespace quorva::ipc::commands::images::companions
