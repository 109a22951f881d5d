#pragma once
// The three shapes of every answer to one phone's request. Objects keep their keys in ascending byte order,
// so a frame reads {"reason":...,"request_id":...,"type":...} on the wire.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorva::network::bridge::handlers::reply {

// {"type", "request_id", ...payload}: the payload's members are merged in and win over the two header keys;
// a payload that is not an object is dropped. The request id is null when the request had none.
nlohmann::json ok(const std::optional<std::string>& request_id, std::string_view type,
                  nlohmann::json payload);

// {"type", "request_id", "reason"}
nlohmann::json err_reason(const std::optional<std::string>& request_id, std::string_view type,
                          std::string_view reason);

// {"type": "error", "request_id", "message"}
nlohmann::json err_message(const std::optional<std::string>& request_id, std::string_view message);

}  // namespace quorva::network::bridge::handlers::reply
