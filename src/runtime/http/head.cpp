/*
 * Looks up header fields by name and reads the numeric ones strictly: a malformed value gives
 * none, not a partial result. Content lengths and ranges both go through the lookup and then the
 * same whole-text number parser.
 */
#include "runtime/http/head.hpp"

#include <charconv>

namespace quorva::runtime::http {
namespace {

// Changes ASCII letters only, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Takes digits alone, from first to last: "12a" stops before the end and "18446744073709551616"
// overflows 64 bits, so both give none.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// For "bytes 100-199/1000" the unit is cut off, the slash splits "100-199" from "1000", and the
// dash gives first 100 and last 199.
std::optional<ContentRange> ContentRange::parse(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || !equal_ci(value.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = value.substr(0, slash);
  const auto length = value.substr(slash + 1);
  ContentRange out;
  if (length != "*") {
    out.complete_length = number(length);
    if (!out.complete_length) return std::nullopt;
  }
  if (range == "*") {
    if (!out.complete_length) return std::nullopt;
    out.unsatisfied = true;
    return out;
  }
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(range.substr(0, dash));
  const auto last = number(range.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  // The last offset is inclusive, so it must stay below the length: with a length of 1000, 999
  // passes and 1000 does not.
  if (out.complete_length && *last >= *out.complete_length) return std::nullopt;
  out.first = *first;
  out.last = *last;
  return out;
}

// The view points into this Head's own strings, so it must not outlive the Head or a change to its
// fields.
std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equal_ci(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Head::redirect_header(std::string_view name) const {
  for (const auto& [n, v] : redirect_headers)
    if (equal_ci(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::uint64_t> Head::content_length() const {
  const auto value = header("content-length");
  return value ? number(*value) : std::nullopt;
}

std::optional<ContentRange> Head::content_range() const {
  const auto value = header("content-range");
  return value ? ContentRange::parse(*value) : std::nullopt;
}

}  // namespace quorva::runtime::http
