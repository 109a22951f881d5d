#include "ipc/commands/settings/director.hpp"

#include <functional>

#include "config/settings.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/settings.hpp"
#include "network/bridge/handlers/director.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings::director {
namespace {
namespace asio = boost::asio;
namespace json = storage::json;
namespace frames = network::bridge::handlers::director;

constexpr std::string_view kFields[] = {"director_model_id", "max_personas_override", "mode"};
constexpr json::StructSpec kSpec{"DirectorSettingsDto", kFields, 3, 0};

asio::awaitable<Outcome> get_director_settings(std::shared_ptr<state::AppState> s) {
  const auto view = co_await frames::load_with_fallback(s->bridge_runtime_context());
  co_return view.to_json().dump();
}

asio::awaitable<Outcome> set_director_settings(std::shared_ptr<state::AppState> s, DirectorSettingsDto dto) {
  if (dto.director_model_id && !co_await resolve_model(*s, *dto.director_model_id))
    co_return std::unexpected(IpcError::Kind::invalid_input);
  std::function<void(config::DesktopSettings&)> change = [&dto](config::DesktopSettings& st) {
    st.director_settings.director_model_id = dto.director_model_id;
    st.director_settings.max_personas_override = dto.max_personas_override;
    st.director_settings.mode = dto.mode == "manual" ? config::DirectorMode::manual : config::DirectorMode::auto_;
  };
  if (auto saved = co_await state::update_settings(*s, std::move(change)); !saved)
    co_return std::unexpected(IpcError::write_failed(saved.error()));
  const auto context = s->bridge_runtime_context();
  co_await frames::broadcast_director_status(context);
  const auto view = co_await frames::load_with_fallback(context);
  co_return view.to_json().dump();
}

asio::awaitable<Outcome> director_status_snapshot(std::shared_ptr<state::AppState> s) {
  const auto frame = co_await frames::build_director_status_frame(s->bridge_runtime_context());
  co_return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

json::Result<DirectorSettingsDto> DirectorSettingsDto::read(const json::Reader& rd, const json::Node& node) {
  DirectorSettingsDto d;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(d.director_model_id, rd.opt_string(n));
      case 1: return json::assign(d.max_personas_override, rd.opt_integer<std::uint32_t>(n));
      default: return json::assign(d.mode, rd.string(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return d;
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const State state;

  list.task(99, "get_director_settings", get_director_settings, state);
  list.task(100, "set_director_settings", set_director_settings, state,
            arg::record<DirectorSettingsDto>("settings", "struct DirectorSettingsDto"));
  list.task(101, "director_status_snapshot", director_status_snapshot, state);
}

}  // namespace quorva::ipc::commands::settings::director
