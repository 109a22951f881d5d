/*
 * Splits an event's declaration into its member keys and payload forms, returned as views into
 * existing text, not copies.
 */
#include "runtime/event_spec.hpp"

namespace quorva::runtime {

std::vector<EventMember> EventSpec::members() const {
  std::vector<EventMember> out;
  std::string_view rest = members_;
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    // For the last key `end` is npos, so this takes all that is left and the next line ends the
    // loop.
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // back() needs a non-empty key; the consteval constructor rejects leading, doubled and
    // trailing spaces.
    const bool optional = key.back() == '?';
    if (optional) key.remove_suffix(1);
    out.push_back({key, optional});
  }
  return out;
}

std::vector<std::string_view> payload_forms(Payload payload) {
  // Table order fixes the result order: null | object gives "object", "null".
  static constexpr std::pair<Payload, std::string_view> kForms[] = {{Payload::object, "object"},
                                                                    {Payload::array, "array"},
                                                                    {Payload::string, "string"},
                                                                    {Payload::boolean, "boolean"},
                                                                    {Payload::null, "null"}};
  std::vector<std::string_view> out;
  for (const auto& [form, text] : kForms)
    if (has(payload, form)) out.push_back(text);
  return out;
}

}  // namespace quorva::runtime
