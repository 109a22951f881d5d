#include "ipc/commands/images/activation.hpp"

#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/common.hpp"
#include "operations/image_settings.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::activation {
namespace {
namespace asio = boost::asio;
namespace ops = operations::image_settings;
using config::ImageLoraBinding;

constexpr ops::Door kWindow{ops::Door::Kind::window, kTarget, kShortTarget};

IpcError::Kind kind_of(ops::Error error) {
  switch (error) {
    case ops::Error::model_not_installed: return IpcError::Kind::invalid_input;
    case ops::Error::settings_not_saved: return IpcError::Kind::io_error;
  }
  return IpcError::Kind::io_error;
}

// The window tells the phones before it answers.
asio::awaitable<Outcome> set_active_image_model(std::shared_ptr<state::AppState> s,
                                                std::optional<std::string> model_id) {
  const auto context = s->image_settings_context();
  auto activation = co_await ops::set_active_image_model(context, std::move(model_id), kWindow);
  if (!activation) co_return std::unexpected(kind_of(activation.error()));
  ops::announce_activation(context, *activation, kWindow);
  co_return "null";
}

asio::awaitable<Outcome> set_active_loras(std::shared_ptr<state::AppState> s, std::vector<ImageLoraBinding> given) {
  const auto context = s->image_settings_context();
  auto stored = co_await ops::set_active_loras(context, std::move(given), kWindow);
  if (!stored) co_return std::unexpected(kind_of(stored.error()));
  ops::announce_loras(context, *stored, kWindow);
  co_return list_json(*stored);
}

}  // namespace

nlohmann::json bindings_json(const std::vector<ImageLoraBinding>& loras) { return ops::bindings_json(loras); }

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  list.task(42, "set_active_image_model", set_active_image_model, State{}, opt_text("modelId"));
  list.task(43, "set_active_loras", set_active_loras, State{},
            records<ImageLoraBinding>("loras", "ImageLoraBinding[]"));
}

}  // namespace quorva::ipc::commands::images::activation
