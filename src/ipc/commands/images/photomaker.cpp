#include "ipc/commands/images/photomaker.hpp"

#include "image/events.hpp"
#include "image/photomaker.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"
#include "operations/image_assets/photomaker.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::photomaker {
namespace {
namespace asio = boost::asio;
namespace pm = image::photomaker;
namespace ops = operations::image_assets;
using image::ImageBackendError;

PhotoMakerStatus status_of(const ops::PhotoMakerStatus& st) {
  return PhotoMakerStatus{st.installed, st.supported, st.active_family_sdxl};
}

// The status once an install or removal ended: the active id read afresh from the settings.
asio::awaitable<std::string> status_after_change(const ops::Context& context, bool installed) {
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  const ops::PhotoMakerStatusRequest asked{ops::ActiveModelFrom::settings, installed};
  const auto st = co_await ops::photomaker_status(context, asked);
  co_return status_of(st).to_json();
}

asio::awaitable<Outcome> status(std::shared_ptr<state::AppState> s) {
  const auto context = s->image_assets_context();
  const ops::PhotoMakerStatusRequest asked{ops::ActiveModelFrom::state_cell, {}};
  const auto st = co_await ops::photomaker_status(context, asked);
  co_return status_of(st).to_json();
}

asio::awaitable<Outcome> install(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s) {
  const auto context = s->image_assets_context();
  pm::ProgressCallback progress = [app](const pm::InstallProgress& p) {
    install_events::InstallProgressPayload payload{std::string(pm::kJobId), p.downloaded, p.total, p.stage,
                                                   std::nullopt};
    emit(app, image::events::kPhotomakerInstallProgress, payload.to_json());
  };
  // The window's page hears "done" with true, and nothing else, when the weights were already there.
  ops::PhotoMakerInstall install{true, std::move(progress)};
  auto installed = co_await ops::install_photomaker(context, std::move(install));
  if (!installed) {
    const auto& error = installed.error();
    emit(app, image::events::kPhotomakerInstallFailed,
         install_events::InstallFailedPayload{std::string(pm::kJobId), std::string(error.token()), std::nullopt}
             .to_json());
    co_return std::unexpected(install_error_kind(error));
  }
  if (*installed == ops::PhotoMakerInstalled::already_present)
    emit(app, image::events::kPhotomakerInstallDone, "true");
  else
    emit(app, image::events::kPhotomakerInstallDone, R"({"id":"photomaker-v1"})");
  co_return co_await status_after_change(context, true);
}

asio::awaitable<Outcome> uninstall(std::shared_ptr<state::AppState> s) {
  const auto context = s->image_assets_context();
  const auto removal = co_await ops::uninstall_photomaker(context);
  if (removal.error) co_return std::unexpected(IpcError::Kind::io_error);
  co_return co_await status_after_change(context, removal.installed);
}

}  // namespace

IpcError::Kind install_error_kind(const ImageBackendError& error) {
  return error.kind() == ImageBackendError::Kind::Network ? IpcError::Kind::backend_unreachable
                                                          : IpcError::Kind::io_error;
}

std::string PhotoMakerStatus::to_json() const {
  storage::json::Writer w;
  w.begin_object()
      .key("installed")
      .boolean(installed)
      .key("supported")
      .boolean(supported)
      .key("active_family_sdxl")
      .boolean(active_family_sdxl)
      .end_object();
  return w.take();
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const App app;
  const State state;
  list.task(32, "photomaker_status", status, state);
  list.task(33, "install_photomaker_v1", install, app, state);
  list.task(34, "uninstall_photomaker_v1", uninstall, state);
}

}  // namespace quorva::ipc::commands::images::photomaker
