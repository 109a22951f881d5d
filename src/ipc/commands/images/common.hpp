#pragma once
// What the image commands share: their log target, the id check, the JSON of a record list, and the
// catalog places with the live settings' search key. (An image download's places come from the image asset
// operations' context.)

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "image/downloads_glue.hpp"
#include "ipc/command_list.hpp"
#include "storage/json.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::images {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::image";
// The short target every record of the image commands carries as its "target" field.
inline constexpr std::string_view kShortTarget = "ipc.image";
inline constexpr std::size_t kMaxIdBytes = 512;

// 1..512 bytes, no control character, not trimmed.
bool valid_id(std::string_view id);

template <class T>
std::string list_json(const std::vector<T>& items) {
  storage::json::Writer w;
  w.begin_array();
  for (const auto& item : items) item.write(w);
  w.end_array();
  return w.take();
}

// The catalog's places with the search key of these settings, when they set one.
quorva::civitai::Endpoints catalog_endpoints(const CommandServices& services, const config::DesktopSettings& settings);

}  // namespace quorva::ipc::commands::images
