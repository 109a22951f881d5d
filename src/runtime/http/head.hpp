#pragma once
// The head of an HTTP answer: its status and header fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::runtime::http {

// "Content-Range: bytes 100-199/1000" (or ".../*"); "bytes */1000" on a 416 is `unsatisfied`.
struct ContentRange {
  bool unsatisfied = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete_length;

  static std::optional<ContentRange> parse(std::string_view value);
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

struct Head {
  long status = 0;
  // In arrival order; names lower-cased, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;
  // The address that gave this answer, after the redirects followed; empty when not known.
  std::string url;

  bool success() const { return status >= 200 && status <= 299; }
  // The first field of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first field of that name among the redirects followed.
  std::optional<std::string_view> redirect_header(std::string_view name) const;
  // A well-formed Content-Length, else none.
  std::optional<std::uint64_t> content_length() const;
  std::optional<ContentRange> content_range() const;

  // The fields of the redirects followed on the way to this answer, in arrival order, names lower-cased (a
  // hub names a file's digest and size on its redirect to storage only).
  std::vector<std::pair<std::string, std::string>> redirect_headers;
};

}  // namespace quorva::runtime::http
