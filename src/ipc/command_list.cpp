/*
 * Turns an unknown command, a text rejection or a body's outcome into the CallAnswer the page
 * gets; a success passes its text through, a failure becomes JSON text.
 */
#include "ipc/command_list.hpp"

namespace quorva::ipc {
namespace {

std::string json_string(std::string_view text) {
  storage::json::Writer w;
  w.string(text);
  return w.take();
}

}  // namespace

CallAnswer not_found_answer(std::string_view command) {
  return text_rejection(not_found_text(command));
}

CallAnswer text_rejection(std::string_view text) {
  return CallAnswer{false, json_string(text)};
}

CallAnswer outcome_answer(const Outcome& outcome) {
  if (outcome) return CallAnswer{true, *outcome};
  return CallAnswer{false, outcome.error().to_json().dump()};
}

}  // namespace quorva::ipc
