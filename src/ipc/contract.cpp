/*
 * Builds one JSON document from the command table, the error kinds and causes, and the event
 * specs. Each list is filled in the order its source gives, and ordered_json keeps the members as
 * inserted, so the same input gives the same text.
 */
#include "ipc/contract.hpp"

#include <nlohmann/json.hpp>

#include "runtime/http/cause.hpp"
#include "storage/write_cause.hpp"

namespace quorva::ipc::contract {

std::string write(std::span<const CommandInfo> commands, std::span<const runtime::EventSpec> events) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : commands) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    // Nested braces whose inner pairs each start with a string become a JSON object, not an array
    // of arrays.
    for (const auto& a : c.args)
      args.push_back({{"key", a.key}, {"type", a.type}, {"optional", a.optional}});
    list.push_back({{"name", c.name}, {"kind", c.mode == Mode::sync ? "sync" : "async"}, {"args", std::move(args)}});
  }
  nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
  for (auto kind : ipc_error_kinds()) kinds.push_back(kind);
  nlohmann::ordered_json causes = nlohmann::ordered_json::array();
  // Browsing causes come first, then write causes, in one list without removing duplicates.
  for (auto cause : runtime::http::cause_codes()) causes.push_back(cause);
  for (auto cause : storage::write_cause_codes()) causes.push_back(cause);
  // Starting from array() makes an empty span come out as [] instead of null, as with the default
  // for events.
  nlohmann::ordered_json event_list = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    nlohmann::ordered_json forms = nlohmann::ordered_json::array();
    for (auto form : runtime::payload_forms(e.payload())) forms.push_back(form);
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& m : e.members()) keys.push_back({{"key", m.key}, {"optional", m.optional}});
    event_list.push_back({{"name", e.name()}, {"payload", std::move(forms)}, {"keys", std::move(keys)}});
  }
  nlohmann::ordered_json out;
  out["commands"] = std::move(list);
  out["ipcErrorKinds"] = std::move(kinds);
  out["ipcErrorCauses"] = std::move(causes);
  out["events"] = std::move(event_list);
  return out.dump(2) + "\n";
}

}  // namespace quorva::ipc::contract
