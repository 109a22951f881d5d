#pragma once
// What every command body shares: the one text check, the events to the page, the messages to the phones
// and the settings change with its answer. Emits and phone sends never fail a command.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "ipc/types.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands {

// The text check of names, folders, ids and references: with `trim`, Unicode white space is removed from
// both ends first. The (trimmed) text must be 1..`limit` bytes and hold no control character (U+0000..U+001F,
// U+007F..U+009F; an invalid byte counts as itself). Answers the text the body goes on with.
std::expected<std::string_view, IpcError> check_text(std::string_view text, std::size_t limit, bool trim = false);

// Queues `event` for the page; a window that is gone is no failure of the command.
void emit(const std::shared_ptr<runtime::AppHandle>& app, std::string_view event, std::string payload_json);

// Hands one message to every connected phone; with no phone connected it is dropped.
void broadcast(state::AppState& state, nlohmann::json message);

// A copy of the live settings record.
boost::asio::awaitable<config::DesktopSettings> settings_snapshot(state::AppState& state);

}  // namespace quorva::ipc::commands
