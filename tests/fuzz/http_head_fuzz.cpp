// area: runtime
// An answer's head fields as the transfer stores them (names lower-cased, values trimmed), and the two
// numbers a resumed download trusts: Content-Length and Content-Range. Input: header lines, "\n"-separated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "runtime/http/head.hpp"

namespace http = quorva::runtime::http;
using quorva::fuzz::fail;

namespace {

// Feeds one input through two paths: first the whole text as a Content-Range value, then as header
// lines that fill a Head by hand. The filled Head is then questioned through its own lookups, and
// each answer is compared with the stored fields. Ranges from both paths meet the same consistency
// and write-and-reparse checks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void check_range(const http::ContentRange& range) {
  // An unsatisfied range carries only the whole length, so the position checks below do not apply
  // to it.
  if (range.unsatisfied) {
    if (!range.complete_length) fail("an unsatisfied range without a length");
    return;
  }
  if (range.last < range.first) fail("a range that ends before it starts");
  // Positions are inclusive and count from zero: 0-9/10 is the largest range of ten bytes, and
  // 0-10/10 fails.
  if (range.complete_length && range.last >= *range.complete_length) fail("a range past the whole length");
  // Written back out, the range reads the same.
  std::string text = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                     (range.complete_length ? std::to_string(*range.complete_length) : std::string("*"));
  auto again = http::ContentRange::parse(text);
  if (!again || !(*again == range)) fail("a range does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto range = http::ContentRange::parse(input)) check_range(*range);

  http::Head head;
  head.status = 206;
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto field = trim(rest.substr(0, nl));
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and the loop
    // would never end.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Only the first colon splits, so a value may hold colons itself.
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(field.substr(0, colon)));
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    head.headers.emplace_back(std::move(name), std::string(trim(field.substr(colon + 1))));
  }

  // The first field of a name wins, in any letter case.
  const http::Head* const h = &head;
  for (const auto& [name, value] : head.headers) {
    std::string upper = name;
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto found = h->header(upper);
    if (!found) fail("a stored field is not found by its name");
    // Stops at the first stored field of this name: with "a:1" and "a:2", both outer passes expect
    // "1".
    for (const auto& [n, v] : head.headers) {
      if (n != name) continue;
      if (*found != v) fail("a later field of the same name won");
      break;
    }
  }

  if (auto length = head.content_length()) {
    const auto text = *head.header("content-length");
    if (!all_digits(text)) fail("a length with something else than digits");
    // Leading zeros are skipped but the last digit stays: "007" compares as "7", "000" as "0".
    std::size_t zeros = 0;
    while (zeros + 1 < text.size() && text[zeros] == '0') ++zeros;
    if (std::to_string(*length) != text.substr(zeros)) fail("a length read as another number");
  }
  if (auto range = head.content_range()) check_range(*range);
  return 0;
}
