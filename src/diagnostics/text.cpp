/*
 * Decodes UTF-8 one character at a time and builds checking, trimming, cleaning and escaping on
 * that single step. Each scan advances by the length that decode returns, which is 1 for an
 * invalid byte and never 0, so it ends on broken input too and picks up again at the next byte.
 * The trimming functions and first_chars return slices of the caller's text and must not outlive
 * it; lossy, shown and escape build new strings.
 */
#include "diagnostics/text.hpp"

namespace quorva::diagnostics::text {

// `pos` must lie inside `s`: the first byte is read without a check.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0x80..0xBF are continuation bytes and 0xC0 and 0xC1 could only begin an overlong form, so none
  // of them may start a character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  // A sequence cut off by the end of the text makes only its first byte invalid; the bytes after
  // it are decoded in their turn.
  if (pos + len > s.size()) return {b0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms (E0 80 80 gives 0, below
  // 0x800), surrogates (ED A0 80 gives 0xD800) and values past the last code point (F4 90 80 80
  // gives 0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool has_control(std::string_view text) {
  // ASCII bytes are characters of their own, so the decoding starts at the first byte above 0x7F.
  std::size_t start = 0;
  for (; start < text.size(); ++start) {
    const auto b = static_cast<unsigned char>(text[start]);
    if (b >= 0x80) break;
    if (is_control(b)) return true;
  }
  for (std::size_t i = start; i < text.size();) {
    const auto d = decode(text, i);
    // Validity is not asked: a stray byte 0x9B counts as a control character, a stray 0xFF does
    // not.
    if (is_control(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

std::string_view trim_start(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode(s, begin);
    // An invalid byte ends the trimming even where its value equals a space, such as a lone 0xA0.
    if (!d.valid || !is_unicode_space(d.code_point)) break;
    begin += d.length;
  }
  return s.substr(begin);
}

std::string_view trim_end(std::string_view s) {
  // An ASCII byte is always a character of its own: a text ending in one that is not white space keeps all.
  if (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80 && !is_unicode_space(last)) return s;
  }
  std::size_t end = 0;  // end of the last character that is not white space
  // Runs forward from the start, since decode finds character boundaries only in that direction;
  // `end` moves past each character worth keeping.
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    i += d.length;
    if (!d.valid || !is_unicode_space(d.code_point)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) i += decode(s, i).length;
  return s.substr(0, i);
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (d.valid) out.append(s.substr(i, d.length));
    else out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

std::string shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (d.valid && !is_control(d.code_point) && !is_bidi_control(d.code_point)) out.append(s.substr(i, d.length));
    else out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

namespace {

bool plain(std::string_view s) {
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

// `prefix` brings the opening brace and the closing one is added here. Digits come out lowest
// first and are copied back in reverse: 0x202E fills the buffer as "e202" and is written "202e".
// Eight places hold any 32-bit value, and zero still gives one digit.
void append_hex(std::string& out, const char* prefix, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  // Printable ASCII needs no escape, so the usual text is appended whole without decoding.
  if (plain(s)) {
    out.append(s);
    return;
  }
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (!d.valid) {
      append_hex(out, "\\x{", d.code_point);
    } else if (d.code_point == '\n') {
      out += "\\n";
    } else if (d.code_point == '\r') {
      out += "\\r";
    } else if (d.code_point == '\t') {
      out += "\\t";
    } else if (is_control(d.code_point) || is_bidi_control(d.code_point)) {
      append_hex(out, "\\u{", static_cast<unsigned>(d.code_point));
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

}  // namespace quorva::diagnostics::text
