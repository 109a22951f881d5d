#pragma once
// Why an outside service (the model hub, the image catalog) gave a browsing request nothing it could use, in
// the few words the window turns into a sentence. It rides beside a command's error kind, which stays as it
// was; callers that only know the kind lose nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorva::runtime::http {

struct Cause {
  enum class Code : std::uint8_t {
    needs_approval,  // the hub gives the repository's files only to accounts its owner approved
    rate_limited,    // too many requests for now; `retry_after_secs` when the service said how long to wait
    not_found,       // no such repository, model or entry
    server_error,    // the service failed on its side (5xx)
    offline,         // no connection, a time-out, or an answer cut off
    refused,         // the service turned the request down (a 4xx it gave no more reason for)
    unreadable,      // the service answered, but not with what was asked (not the expected JSON, or too large)
  };
  Code code = Code::offline;
  std::optional<std::uint32_t> retry_after_secs;

  friend bool operator==(const Cause&, const Cause&) = default;
};

// "needs_approval", "rate_limited", "not_found", "server_error", "offline", "refused", "unreadable".
std::string_view to_string(Cause::Code code);
// Every code's text, in declaration order.
std::span<const std::string_view> cause_codes();

// What a refused status says on its own: 404 and 410 not_found, 429 rate_limited (with `wait`), 408 offline,
// 5xx server_error; none for any other status.
std::optional<Cause> cause_of_status(long status, std::optional<std::uint32_t> wait = std::nullopt);
// The cause a refused answer ends with: `known` (what the status or the service said) when there is one, else
// "refused" for any 4xx; none otherwise.
std::optional<Cause> refusal_of_status(long status, std::optional<Cause> known);

}  // namespace quorva::runtime::http
