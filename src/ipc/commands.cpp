/*
 * Gives command bodies a shared text check, best-effort sends to the page and the phones, and a
 * settings copy.
 */
#include "ipc/commands.hpp"

#include "diagnostics/text.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands {

std::expected<std::string_view, IpcError> check_text(std::string_view text, std::size_t limit, bool trim) {
  if (trim) text = diagnostics::text::trim(text);
  // The limit applies after trimming, so white space at the ends does not count against it.
  if (text.empty() || text.size() > limit) return std::unexpected(IpcError::Kind::invalid_input);
  // Stepping by decoded character rather than by byte is what finds U+0080..U+009F, which UTF-8
  // writes as two bytes.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = diagnostics::text::decode(text, pos);
    if (diagnostics::text::is_control(c.code_point)) return std::unexpected(IpcError::Kind::invalid_input);
    pos += c.length;
  }
  return text;
}

void emit(const std::shared_ptr<runtime::AppHandle>& app, std::string_view event, std::string payload_json) {
  if (app) (void)app->emit(event, std::move(payload_json));
}

void broadcast(state::AppState& state, nlohmann::json message) {
  (void)state.peer_broadcast.send(std::move(message));
}

boost::asio::awaitable<config::DesktopSettings> settings_snapshot(state::AppState& state) {
  auto live = co_await state.settings->read();
  co_return *live;
}

}  // namespace quorva::ipc::commands
