#pragma once
// Holds an emitted window event against its declaration (shell::events::window_events): the name must be
// declared, the payload must be JSON of a declared form, and an object (or each object of an array) must
// carry every required member and no undeclared one.

#include <optional>
#include <string>
#include <string_view>

namespace quorva::testing {

// What is wrong with the event, or nothing.
std::optional<std::string> event_problem(std::string_view name, std::string_view payload_json);

}  // namespace quorva::testing
