#include "llm/metadata/filename.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

namespace quorva::llm::metadata::filename {
namespace {

constexpr std::array<std::string_view, 10> kFamilyPrefixes = {
    "gemma", "llama", "qwen", "mistral", "phi", "deepseek", "yi", "command", "stablelm", "tinyllama"};

constexpr std::array<std::string_view, 37> kQuantLabels = {
    "Q2_K_S", "Q2_K_L", "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_K_S",  "Q4_K_M", "Q5_K_S", "Q5_K_M", "Q6_K_S",
    "Q6_K_M", "Q2_K",   "Q3_K",   "Q4_K",   "Q5_K",   "Q6_K",    "Q4_0",   "Q4_1",   "Q5_0",   "Q5_1",
    "Q8_0",   "IQ1_S",  "IQ1_M",  "IQ2_XS", "IQ2_S",  "IQ2_M",   "IQ2_XXS", "IQ3_XS", "IQ3_S", "IQ3_M",
    "IQ3_XXS", "IQ4_NL", "IQ4_XS", "BF16",  "FP16",   "F32",     "F16"};

constexpr std::array<std::string_view, 16> kAcronyms = {"IT",  "XL",  "VL",  "PT",   "RL",   "RLHF",
                                                        "SFT", "DPO", "MOE", "MLA",  "SDXL", "SD",
                                                        "VAE", "LORA", "CLIP", "GGUF"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digits_or_dots(std::string_view s) {
  for (char c : s)
    if (!is_digit(c) && c != '.') return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The last normal component of the path, as raw bytes; empty when there is none ("/", "..", "").
std::string_view file_name_bytes(const std::filesystem::path& path) {
  std::string_view s = path.native();
  std::string_view last;
  bool any = false;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    i = j + 1;
  }
  if (!any || last == "..") return {};
  return last;
}

// Splits a file name at its last dot: {stem, extension}; a name whose only dot leads keeps it all.
std::pair<std::string_view, std::optional<std::string_view>> split_at_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, i, cp);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the longest prefix of a valid sequence (at least one byte), as one replacement.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t expect = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 1;
    std::size_t k = 1;
    if (expect > 1) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
      while (k < expect && i + k < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++k;
      }
    }
    i += k;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = text.size(), end = 0, i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    const bool space = len > 0 && is_unicode_space(cp);
    if (len == 0) len = 1;
    if (!space) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string file_stem_lossy(const std::filesystem::path& path) {
  const auto name = file_name_bytes(path);
  if (name.empty()) return {};
  return lossy_utf8(split_at_dot(name).first);
}

std::string extension_lossy(const std::filesystem::path& path) {
  const auto name = file_name_bytes(path);
  if (name.empty()) return {};
  const auto ext = split_at_dot(name).second;
  return ext ? lossy_utf8(*ext) : std::string();
}

std::optional<float> parse_decimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (iequals(s, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one mantissa digit
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  float value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::string normalize_family(std::string_view text) {
  std::string lowered = ascii_lower(text);
  for (auto prefix : kFamilyPrefixes)
    if (lowered.starts_with(prefix)) return std::string(prefix);
  return lowered;
}

std::string title_case_token(std::string_view token) {
  if (token.empty()) return {};
  if (digits_or_dots(token)) return std::string(token);
  const char last = token.back();
  if (token.size() > 1 && (last == 'b' || last == 'B') && digits_or_dots(token.substr(0, token.size() - 1)))
    return ascii_upper(token);
  std::string upper = ascii_upper(token);
  for (auto acronym : kAcronyms)
    if (upper == acronym) return upper;
  std::string out = ascii_lower(token);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::optional<float> parse_param_token(std::string_view token) {
  std::string_view t = trim(token);
  if (t.empty() || (t.back() != 'b' && t.back() != 'B')) return std::nullopt;
  std::string_view body = t.substr(0, t.size() - 1);
  if (body.empty()) return std::nullopt;
  if ((body[0] == 'E' || body[0] == 'e') && body.size() > 1 && is_digit(body[1])) body.remove_prefix(1);
  auto value = parse_decimal(body);
  if (!value || !(*value > 0.0f) || !(*value <= 10000.0f)) return std::nullopt;
  return value;
}

std::optional<std::string> extract_quantization_from_stem(std::string_view stem) {
  const std::string upper = ascii_upper(stem);
  const std::string_view s = upper;
  for (auto label : kQuantLabels) {
    for (char sep : {'-', '_'}) {
      std::string joined(1, sep);
      joined += label;
      if (s.ends_with(joined)) return std::string(label);
      for (char after : {'.', sep == '-' ? '-' : '_'})
        if (s.find(joined + after) != std::string_view::npos) return std::string(label);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> split_tokens(std::string_view stem) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= stem.size(); ++i) {
    if (i == stem.size() || stem[i] == '-' || stem[i] == '_' || stem[i] == '.') {
      if (i > start) out.push_back(stem.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace quorva::llm::metadata::filename
