#pragma once
// What the shared operations are handed. Each operation (one use case that the window and the phones both
// ask for) takes a narrow context of its own, made of the cells and services it needs and built by the
// application state with designated initialisers; the window's command and the phone's route are adapters
// that decode the request, call the operation and encode its typed answer in their own vocabulary. The
// pieces below are what many of those contexts share.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"
#include "storage/io_error.hpp"

namespace quorva::operations {

using SettingsChange = std::function<void(config::DesktopSettings&)>;

// The one settings writer (state::update_settings): applies the change to the live record under its write
// lock and saves it, saves landing in order. Answers the record saved, or the save's error (the live record
// keeps the change).
using SettingsWriter =
    std::function<boost::asio::awaitable<std::expected<config::DesktopSettings, storage::IoError>>(SettingsChange)>;

// Sends a window event once the shell's handle is set; no window, or a failed send, is not an error.
void emit_window(const runtime::AppHandleCell& window, std::string_view event, const nlohmann::json& payload);

// Tells every phone in a session; a full channel drops its oldest message.
void tell_phones(const runtime::PeerBroadcast& phones, nlohmann::json message);

}  // namespace quorva::operations
