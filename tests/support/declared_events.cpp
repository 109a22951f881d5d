/*
 * Judges an event by its name and payload text and returns the first problem as a sentence, or
 * nullopt when there is none. event_problem looks the name up among the declared window events,
 * parses the payload and branches on its JSON type, which the spec must allow. An object, or each
 * element of an array, then goes through member_problem, which compares keys in both directions.
 */
#include "support/declared_events.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/events.hpp"

namespace quorva::testing {
namespace {

using runtime::Payload;

const std::map<std::string, runtime::EventSpec, std::less<>>& declared() {
  // Built on first use and never deleted, so references into the map hold until the process ends.
  static const auto* specs = [] {
    auto* out = new std::map<std::string, runtime::EventSpec, std::less<>>;
    for (const auto& e : shell::events::window_events()) out->emplace(std::string(e.name()), e);
    return out;
  }();
  return *specs;
}

std::optional<std::string> member_problem(const runtime::EventSpec& spec, const nlohmann::json& object) {
  if (!object.is_object()) return "an element that is not an object";
  // The declared keys found in the object; a key of the object that is not in here is undeclared.
  std::set<std::string> seen;
  for (const auto& m : spec.members()) {
    if (object.contains(m.key)) seen.emplace(m.key);
    else if (!m.optional) return std::string("no member \"").append(m.key).append("\"");
  }
  for (const auto& [key, value] : object.items())
    if (!seen.contains(key)) return std::string("the undeclared member \"").append(key).append("\"");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> event_problem(std::string_view name, std::string_view payload_json) {
  const auto found = declared().find(name);
  if (found == declared().end()) return std::string("\"").append(name).append("\" is not a declared window event");
  const runtime::EventSpec& spec = found->second;
  // The false makes bad JSON come back as a discarded value instead of an exception.
  const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return std::string(name) + ": the payload is not JSON";
  auto problem = [&](std::string what) { return std::optional<std::string>(std::string(name) + ": " + what); };
  if (payload.is_object()) {
    if (!has(spec.payload(), Payload::object)) return problem("an object payload");
    if (auto p = member_problem(spec, payload)) return problem(*p);
  } else if (payload.is_array()) {
    if (!has(spec.payload(), Payload::array)) return problem("an array payload");
    // An empty array passes, as there is no element to check.
    for (const auto& element : payload)
      if (auto p = member_problem(spec, element)) return problem(*p);
  } else if (payload.is_string()) {
    if (!has(spec.payload(), Payload::string)) return problem("a string payload");
  } else if (payload.is_boolean()) {
    if (!has(spec.payload(), Payload::boolean)) return problem("a boolean payload");
  } else if (payload.is_null()) {
    if (!has(spec.payload(), Payload::null)) return problem("a null payload");
  } else {
    // Only numbers reach this branch, and they are refused whatever the spec allows.
    return problem("a number payload");
  }
  return std::nullopt;
}

}  // namespace quorva::testing
