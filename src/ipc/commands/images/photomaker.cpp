#include "ipc/commands/images/photomaker.hpp"

#include "image/endpoints.hpp"
#include "image/photomaker.hpp"
#include "image/presets.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/common.hpp"
#include "ipc/commands/install_events.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::photomaker {
namespace {
namespace asio = boost::asio;
namespace pm = image::photomaker;
using image::ImageBackendError;

constexpr std::string_view kProgress = "photomaker_install:progress";
constexpr std::string_view kDone = "photomaker_install:done";
constexpr std::string_view kFailed = "photomaker_install:failed";

PhotoMakerStatus status_for(const config::DownloadPaths& paths, const std::optional<std::string>& active,
                            bool installed) {
  PhotoMakerStatus st;
  st.installed = installed;
  st.supported = pm::resolve_anchor_backend(paths, active) != pm::AnchorBackend::None;
  st.active_family_sdxl = pm::resolve_active_family(paths, active) == image::state::ImageModelKind::StableDiffusionXl;
  return st;
}

// The status once an install or removal ended: the active id read afresh from the settings.
asio::awaitable<std::string> status_after_change(state::AppState& s, bool installed) {
  const auto settings = co_await settings_snapshot(s);
  co_return co_await runtime::blocking([&] {
    return status_for(settings.download_paths, image::presets::active_image_model_id_from_settings(settings),
                      installed)
        .to_json();
  });
}

asio::awaitable<Outcome> status(std::shared_ptr<state::AppState> s) {
  std::optional<std::string> active;
  {
    auto guard = co_await s->active_image_model_id->read();
    active = *guard;
  }
  const auto settings = co_await settings_snapshot(*s);
  co_return co_await runtime::blocking(
      [&] { return status_for(settings.download_paths, active, pm::is_v1_installed()).to_json(); });
}

asio::awaitable<Outcome> install(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s) {
  if (co_await runtime::blocking([] { return pm::is_v1_installed(); })) {
    emit(app, kDone, "true");
    co_return co_await status_after_change(*s, true);
  }
  std::expected<void, ImageBackendError> installed;
  if (auto sources = image::weight_install::sources_of(*image::endpoints())) {
    pm::ProgressCallback progress = [app](const pm::InstallProgress& p) {
      install_events::InstallProgressPayload payload{std::string(pm::kJobId), p.downloaded, p.total, p.stage,
                                                     std::nullopt};
      emit(app, kProgress, payload.to_json());
    };
    installed = co_await pm::install_v1_with_progress(std::move(progress), std::move(*sources));
  } else {
    // A program built without a weights hub (the test build) never reaches one.
    installed = std::unexpected(ImageBackendError(ImageBackendError::Kind::Network));
  }
  if (!installed) {
    const auto& error = installed.error();
    emit(app, kFailed,
         install_events::InstallFailedPayload{std::string(pm::kJobId), std::string(error.token()), std::nullopt}
             .to_json());
    co_return std::unexpected(error.kind() == ImageBackendError::Kind::Network ? IpcError::Kind::backend_unreachable
                                                                               : IpcError::Kind::io_error);
  }
  emit(app, kDone, R"({"id":"photomaker-v1"})");
  co_return co_await status_after_change(*s, true);
}

asio::awaitable<Outcome> uninstall(std::shared_ptr<state::AppState> s) {
  auto removed = co_await pm::uninstall_v1();
  if (!removed) co_return std::unexpected(IpcError::Kind::io_error);
  const bool installed = co_await runtime::blocking([] { return pm::is_v1_installed(); });
  co_return co_await status_after_change(*s, installed);
}

}  // namespace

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
