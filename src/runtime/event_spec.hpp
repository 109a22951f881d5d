#pragma once
// A window event's declaration: its name and the shape of its payload. Each area declares its events as
// constants in its own `events.hpp`; emitters pass the constant (it converts to the name), the command
// areas list the events that belong to them, and the build writes them into the contract the front end is
// checked against.
//
//   inline constexpr runtime::EventSpec kInstallProgress{
//       "model_install:progress", runtime::Payload::object, "id downloaded total stage? bytes_per_second?"};
//
// `members` names the members of an object payload (of each element of an array payload) in the order they
// are written, separated by single spaces; a trailing "?" marks one that may be left out. A declaration that
// breaks these rules does not compile.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::runtime {

// The JSON forms an event's payload can take; an event that sends different forms on different paths
// combines them with `|`.
enum class Payload : std::uint8_t { object = 1, array = 2, string = 4, boolean = 8, null = 16 };

constexpr Payload operator|(Payload a, Payload b) {
  return static_cast<Payload>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Payload set, Payload form) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(form)) != 0;
}

struct EventMember {
  std::string_view key;
  bool optional = false;
  friend bool operator==(const EventMember&, const EventMember&) = default;
};

class EventSpec {
 public:
  consteval EventSpec(std::string_view name, Payload payload, std::string_view members = {})
      : name_(name), payload_(payload), members_(members) {
    if (!valid_name(name)) throw "an event name is lower-case words joined by '_', ':' or '-'";
    if (static_cast<std::uint8_t>(payload) == 0 || static_cast<std::uint8_t>(payload) > 31)
      throw "an event's payload takes at least one form";
    if (!members.empty() && !has(payload, Payload::object) && !has(payload, Payload::array))
      throw "only an object or an array of objects has members";
    if (!valid_members(members)) throw "members are keys separated by single spaces, each with an optional '?'";
  }

  constexpr std::string_view name() const { return name_; }
  constexpr Payload payload() const { return payload_; }
  constexpr std::string_view member_text() const { return members_; }

  // Emitters take the name.
  constexpr operator std::string_view() const { return name_; }

  std::vector<EventMember> members() const;

  friend constexpr bool operator==(const EventSpec& spec, std::string_view name) { return spec.name_ == name; }

 private:
  static constexpr bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

  static constexpr bool valid_name(std::string_view name) {
    if (name.empty() || !word_char(name.front()) || !word_char(name.back())) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (word_char(c)) continue;
      if (c != ':' && c != '-') return false;
      if (!word_char(name[i + 1])) return false;  // never the last character: checked above
    }
    return true;
  }

  static constexpr bool valid_members(std::string_view text) {
    if (text.empty()) return true;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find(' ', start);
      std::string_view key = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
      if (!key.empty() && key.back() == '?') key.remove_suffix(1);
      if (key.empty()) return false;
      for (char c : key)
        if (!word_char(c)) return false;
      if (end == std::string_view::npos) return true;
      start = end + 1;
    }
  }

  std::string_view name_;
  Payload payload_;
  std::string_view members_;
};

// "object", "array", "string", "boolean", "null": the forms in that order.
std::vector<std::string_view> payload_forms(Payload payload);

}  // namespace quorva::runtime
