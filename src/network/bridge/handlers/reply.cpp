/*
 * Builds the JSON objects sent back to a phone, each starting from the same header of type and
 * request id. The payload or error text is then added on top.
 */
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::reply {
namespace {

nlohmann::json header(const std::optional<std::string>& request_id, std::string_view type) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = type;
  // The key is present even without an id. Both branches are wrapped as json because the
  // conditional needs one common type.
  j["request_id"] = request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr);
  return j;
}

}  // namespace

nlohmann::json ok(const std::optional<std::string>& request_id, std::string_view type,
                  nlohmann::json payload) {
  nlohmann::json j = header(request_id, type);
  // Taking the payload by value lets its members be moved out instead of copied.
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) j[it.key()] = std::move(it.value());
  return j;
}

nlohmann::json err_reason(const std::optional<std::string>& request_id, std::string_view type,
                          std::string_view reason) {
  nlohmann::json j = header(request_id, type);
  j["reason"] = reason;
  return j;
}

nlohmann::json err_message(const std::optional<std::string>& request_id, std::string_view message) {
  nlohmann::json j = header(request_id, "error");
  j["message"] = message;
  return j;
}

}  // namespace quorva::network::bridge::handlers::reply
