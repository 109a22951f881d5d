/*
 * Sorts HTTP statuses into short causes and gives a cause its text. cause_of_status names the
 * statuses that have a meaning of their own; refusal_of_status keeps a cause already found and
 * falls back to a general refusal for a 4xx without one.
 */
#include "runtime/http/cause.hpp"

namespace quorva::runtime::http {
namespace {

// Indexed by the enum's value, so the order must follow Cause::Code: offline has the value 4 and
// picks the fifth text.
constexpr std::string_view kCodeTexts[] = {"needs_approval", "rate_limited", "not_found", "server_error",
                                           "offline",        "refused",      "unreadable"};

}  // namespace

std::string_view to_string(Cause::Code code) { return kCodeTexts[static_cast<std::size_t>(code)]; }

std::span<const std::string_view> cause_codes() { return kCodeTexts; }

std::optional<Cause> cause_of_status(long status, std::optional<std::uint32_t> wait) {
  if (status == 404 || status == 410) return Cause{Cause::Code::not_found, std::nullopt};
  if (status == 429) return Cause{Cause::Code::rate_limited, wait};
  // A request time-out is the connection's.
  if (status == 408) return Cause{Cause::Code::offline, std::nullopt};
  if (status >= 500 && status <= 599) return Cause{Cause::Code::server_error, std::nullopt};
  return std::nullopt;
}

std::optional<Cause> refusal_of_status(long status, std::optional<Cause> known) {
  if (known) return known;
  if (status >= 400 && status <= 499) return Cause{Cause::Code::refused, std::nullopt};
  return std::nullopt;
}

}  // namespace quorva::runtime::http
