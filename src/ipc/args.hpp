#pragma once
// Reading a command's arguments from the page's argument object, the way every command does it: in the
// command's declared order, "app" and "state" injected, every other key looked up by its camelCase name and
// read with the strict JSON reader, so a refusal carries the reader's own message.
//
//   auto args = decode(call, arg::State{}, arg::boolean("minimizeToTray"), arg::boolean("confirmOnQuit"));
//   if (!args) return reject(args.error());   // "invalid args `minimizeToTray` for command `...`: ..."
//   auto& [state, minimize, confirm] = *args;

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_handle.hpp"
#include "storage/json.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc {

// The rejection texts of the command table.
std::string not_found_text(std::string_view command);                       // "Command x not found"
std::string missing_key_text(std::string_view command, std::string_view key);  // "command x missing required key k"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);

// One call as a body sees it: the command name, the argument object the page bridge parsed and the
// injected values.
struct Invocation {
  std::string_view command;
  const nlohmann::ordered_json* args = nullptr;  // anything but an object counts as an object without keys
  std::shared_ptr<runtime::AppHandle> app;
  std::shared_ptr<state::AppState> state;
};

namespace arg {

template <class T>
using ReadFn = std::function<storage::json::Result<T>(const storage::json::Reader&, const storage::json::Node&,
                                                      const nlohmann::json&)>;

// Injected: the application handle ("app") and the managed state ("state").
struct App {
  using value_type = std::shared_ptr<runtime::AppHandle>;
};
struct State {
  using value_type = std::shared_ptr<state::AppState>;
};
// One group of the state's cells (state/cells.hpp), for a body that needs no other part of the state. The
// handle shares the state's ownership.
template <class Group>
struct Cells {
  using value_type = std::shared_ptr<Group>;
};

// A JSON argument that must be present.
template <class T>
struct Required {
  using value_type = T;
  std::string_view key;
  std::string_view type;  // how the table describes it ("string", "u32", "struct SystemCaps", ...)
  ReadFn<T> read;
};

// A JSON argument that may be missing or null; either gives no value.
template <class T>
struct Optional {
  using value_type = std::optional<T>;
  std::string_view key;
  std::string_view type;
  ReadFn<T> read;
};

Required<std::string> text(std::string_view key);
Optional<std::string> opt_text(std::string_view key);
Required<bool> boolean(std::string_view key);
Optional<bool> opt_boolean(std::string_view key);
Required<std::uint32_t> u32(std::string_view key);
Required<std::uint64_t> u64(std::string_view key);
Required<std::filesystem::path> path(std::string_view key);
Required<std::vector<std::filesystem::path>> paths(std::string_view key);
Required<std::vector<std::string>> texts(std::string_view key);
Optional<std::vector<std::string>> opt_texts(std::string_view key);
// Any JSON value, kept as parsed (null included).
Required<nlohmann::json> any(std::string_view key);

// A record with its own reader (T::read).
template <class T>
Required<T> record(std::string_view key, std::string_view type) {
  return {key, type, [](const storage::json::Reader& rd, const storage::json::Node& n, const nlohmann::json&) {
            return T::read(rd, n);
          }};
}
template <class T>
Optional<T> opt_record(std::string_view key, std::string_view type) {
  return {key, type, [](const storage::json::Reader& rd, const storage::json::Node& n, const nlohmann::json&) {
            return T::read(rd, n);
          }};
}
template <class T>
Required<std::vector<T>> records(std::string_view key, std::string_view type) {
  return {key, type, [](const storage::json::Reader& rd, const storage::json::Node& n, const nlohmann::json&) {
            return rd.list(n, [&rd](const storage::json::Node& item) { return T::read(rd, item); });
          }};
}

// A record whose reader arrives with its command's body: for now only its shape (an object, or the array
// form of a struct) is checked, and the value is kept as parsed. `type` is "struct Name".
Required<nlohmann::json> shaped(std::string_view key, std::string_view type);
Optional<nlohmann::json> opt_shaped(std::string_view key, std::string_view type);

}  // namespace arg

namespace detail {

const nlohmann::ordered_json* find_key(const Invocation& call, std::string_view key);

template <class T>
std::expected<T, std::string> read_present(const Invocation& call, std::string_view key,
                                           const arg::ReadFn<T>& read, const nlohmann::ordered_json& found) {
  // The strict reader works on the plain JSON type: only this one value is converted.
  const nlohmann::json value(found);
  const storage::json::Reader reader(storage::json::Source::value);
  auto node = storage::json::from_value(value);
  auto v = read(reader, node, value);
  if (!v) return std::unexpected(invalid_args_text(call.command, key, v.error().message));
  return std::move(*v);
}

inline std::expected<std::shared_ptr<runtime::AppHandle>, std::string> decode_one(const Invocation& call,
                                                                                const arg::App&) {
  return call.app;
}
inline std::expected<std::shared_ptr<state::AppState>, std::string> decode_one(const Invocation& call,
                                                                               const arg::State&) {
  return call.state;
}
template <class Group>
std::expected<std::shared_ptr<Group>, std::string> decode_one(const Invocation& call, const arg::Cells<Group>&) {
  // Resolved where the command is declared, which sees the whole state type.
  if (!call.state) return std::shared_ptr<Group>();
  return std::shared_ptr<Group>(call.state, static_cast<Group*>(call.state.get()));
}
template <class T>
std::expected<T, std::string> decode_one(const Invocation& call, const arg::Required<T>& spec) {
  const nlohmann::ordered_json* value = find_key(call, spec.key);
  if (value == nullptr) return std::unexpected(missing_key_text(call.command, spec.key));
  return read_present(call, spec.key, spec.read, *value);
}
template <class T>
std::expected<std::optional<T>, std::string> decode_one(const Invocation& call, const arg::Optional<T>& spec) {
  const nlohmann::ordered_json* value = find_key(call, spec.key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto v = read_present(call, spec.key, spec.read, *value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace detail

// Reads every argument in order; the first one that cannot be read ends the decoding with its rejection text.
template <class... Specs>
std::expected<std::tuple<typename Specs::value_type...>, std::string> decode(const Invocation& call,
                                                                           const Specs&... specs) {
  std::optional<std::string> error;
  auto one = [&]<class S>(const S& spec) -> typename S::value_type {
    if (error) return {};
    auto v = detail::decode_one(call, spec);
    if (!v) {
      error = std::move(v.error());
      return {};
    }
    return std::move(*v);
  };
  (void)one;  // unused for commands without arguments
  // A braced list is evaluated left to right, which keeps the declared order of the reads.
  std::tuple<typename Specs::value_type...> values{one(specs)...};
  if (error) return std::unexpected(std::move(*error));
  return values;
}

}  // namespace quorva::ipc
