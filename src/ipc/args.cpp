/*
 * Builds the argument specs that commands list for decode, and the texts it rejects with. A spec
 * pairs a key and a type description with a reader function; decode finds the key through
 * find_key, converts that one value and passes it to the reader both as a parsed node and as raw
 * JSON. Typed readers work from the node, while the loosely checked ones return the raw value.
 * Specs hold views of their key and type, so those characters must outlive them.
 */
#include "ipc/args.hpp"

namespace quorva::ipc {
namespace json = storage::json;

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(message);
}

namespace detail {
const nlohmann::ordered_json* find_key(const Invocation& call, std::string_view key) {
  // Null or non-object arguments look like an object without the key: a Required spec then reports
  // it missing and an Optional one yields no value.
  if (call.args == nullptr || !call.args->is_object()) return nullptr;
  auto it = call.args->find(key);
  // The pointer leads into the caller's argument object and holds only while that stays unchanged.
  return it == call.args->end() ? nullptr : &*it;
}
}  // namespace detail

namespace arg {
namespace {

json::Result<std::string> read_text(const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
  return rd.string(n);
}
json::Result<bool> read_bool(const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
  return rd.boolean(n);
}
json::Result<std::filesystem::path> read_path(const json::Reader& rd, const json::Node& n) {
  // The kind is tested by hand so that the refusal names a "path string" as the expected type.
  if (n.kind != json::Node::Kind::string) return std::unexpected(rd.invalid_type(n, "path string"));
  return std::filesystem::path(n.string);
}
json::Result<std::vector<std::string>> read_texts(const json::Reader& rd, const json::Node& n,
                                                  const nlohmann::json&) {
  return rd.string_list(n);
}

ReadFn<nlohmann::json> shape_reader(std::string_view type) {
  // The closure keeps `type` as a view, and uses it only when a call is refused.
  return [type](const json::Reader& rd, const json::Node& n, const nlohmann::json& raw) -> json::Result<nlohmann::json> {
    if (n.kind != json::Node::Kind::object && n.kind != json::Node::Kind::array)
      return std::unexpected(rd.invalid_type(n, type));
    return raw;
  };
}

}  // namespace

Required<std::string> text(std::string_view key) { return {key, "string", read_text}; }
// Shares its reader with text(): null is filtered out by the Optional decoding before the reader
// runs, so the reader needs no case for it.
Optional<std::string> opt_text(std::string_view key) { return {key, "string", read_text}; }
Required<bool> boolean(std::string_view key) { return {key, "bool", read_bool}; }
Optional<bool> opt_boolean(std::string_view key) { return {key, "bool", read_bool}; }

Required<std::uint32_t> u32(std::string_view key) {
  return {key, "u32", [](const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
            return rd.integer<std::uint32_t>(n);
          }};
}
Required<std::uint64_t> u64(std::string_view key) {
  return {key, "u64", [](const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
            return rd.integer<std::uint64_t>(n);
          }};
}
Required<std::filesystem::path> path(std::string_view key) {
  return {key, "path", [](const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
            return read_path(rd, n);
          }};
}
Required<std::vector<std::filesystem::path>> paths(std::string_view key) {
  return {key, "path[]", [](const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
            // One element that is not a string fails the whole list. Capturing rd by reference is
            // sound because the inner lambda is used only during this call.
            return rd.list(n, [&rd](const json::Node& item) { return read_path(rd, item); });
          }};
}
Required<std::vector<std::string>> texts(std::string_view key) { return {key, "string[]", read_texts}; }
Optional<std::vector<std::string>> opt_texts(std::string_view key) { return {key, "string[]", read_texts}; }

Required<nlohmann::json> any(std::string_view key) {
  return {key, "any", [](const json::Reader&, const json::Node&, const nlohmann::json& raw) -> json::Result<nlohmann::json> {
            // Null gets through because Required decoding tests just for the key's presence;
            // leaving the key out is still refused.
            return raw;
          }};
}

Required<nlohmann::json> shaped(std::string_view key, std::string_view type) {
  return {key, type, shape_reader(type)};
}
Optional<nlohmann::json> opt_shaped(std::string_view key, std::string_view type) {
  return {key, type, shape_reader(type)};
}

}  // namespace arg
}  // namespace quorva::ipc
