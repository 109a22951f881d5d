#pragma once
// Which shell operations the page may invoke. An operation is addressed as "plugin:<plugin>|<command>"
// (for example "plugin:window|close"); the application grants 122 of them, to the window "main" only and to
// the application's own local content only. Everything else is refused without running, with the text
// "Command <key> not allowed by ACL". The application's own commands are outside this scheme.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorva::shell::plugins::acl {

struct OperationKey {
  std::string_view plugin;
  std::string_view command;
};

// Splits "plugin:<plugin>|<command>"; nothing when `key` is not of that form or either part is empty.
std::optional<OperationKey> parse_key(std::string_view key);

// The allow-list, as "<plugin>|<command>", sorted.
std::span<const std::string_view> allowed_operations();

// True when the page in window `window_label` may invoke `key`. Remote content never may.
bool allowed(std::string_view key, std::string_view window_label, bool local_content = true);
// The same for a name the caller has already split.
bool allowed(const OperationKey& key, std::string_view window_label, bool local_content = true);

// "Command plugin:window|set_size not allowed by ACL"
std::string refusal_text(std::string_view key);

}  // namespace quorva::shell::plugins::acl
