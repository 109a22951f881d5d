#include "ipc/commands/images/defaults.hpp"

#include "diagnostics/log.hpp"
#include "image/catalog.hpp"
#include "image/sidecar.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/common.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::defaults {
namespace {
namespace asio = boost::asio;
using image::ImageBackendError;
using image::state::ImageGenerationDefaults;

asio::awaitable<Outcome> set_defaults(std::shared_ptr<state::AppState> s, std::string model_id,
                                      std::optional<ImageGenerationDefaults> given) {
  if (!valid_id(model_id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto settings = co_await settings_snapshot(*s);
  const auto& paths = settings.download_paths;
  auto stored = co_await runtime::blocking([&]() -> Outcome {
    if (!given) {
      if (!image::sidecar::write_user_defaults(paths, model_id, std::nullopt))
        return std::unexpected(IpcError::Kind::io_error);
      return std::string("null");
    }
    auto normalised = image::catalog::normalize_user_defaults_for_model(paths, model_id, std::move(*given));
    if (!normalised) {
      const auto kind = normalised.error().kind();
      if (kind == ImageBackendError::Kind::InvalidInput || kind == ImageBackendError::Kind::ModelNotFound)
        return std::unexpected(IpcError::Kind::invalid_input);
      return std::unexpected(IpcError::Kind::io_error);
    }
    if (!image::sidecar::write_user_defaults(paths, model_id, *normalised))
      return std::unexpected(IpcError::Kind::io_error);
    return storage::json::to_compact(*normalised);
  });
  if (stored) log::info(kTarget, "image model defaults updated", {{"target", kShortTarget}});
  co_return stored;
}

}  // namespace

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  list.task(44, "set_image_model_defaults", set_defaults, State{}, text("modelId"),
            opt_record<ImageGenerationDefaults>("defaults", "struct ImageGenerationDefaults"));
}

}  // namespace quorva::ipc::commands::images::defaults
