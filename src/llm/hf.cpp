#include "llm/hf.hpp"

namespace quorva::llm::hf {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool valid_repo_part(std::string_view part) {
  if (part.empty() || part.size() > 96 || part == "." || part == "..") return false;
  for (unsigned char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void append_segments(std::string& out, std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out += urlencode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace

bool is_valid_repo_id(std::string_view repo_id) {
  if (repo_id.empty() || repo_id.size() > 256) return false;
  const auto slash = repo_id.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repo_id.substr(0, slash);
  const auto name = repo_id.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) return false;
  return valid_repo_part(owner) && valid_repo_part(name);
}

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string hub_file_url(std::string_view base, std::string_view repo, std::string_view file) {
  std::string out(base);
  out += '/';
  append_segments(out, repo);
  out += "/resolve/main/";
  append_segments(out, file);
  out += "?download=true";
  return out;
}

}  // namespace quorva::llm::hf
