/*
 * Parses JSON text into a tree of nodes with positions, converts nodes to typed values with
 * detailed error messages, and writes JSON text. Parser and from_value both yield the same kind of
 * tree, which the Reader methods and the struct helpers then check. The reader's source decides
 * whether messages carry a position and in which order members are visited. Writer appends to one
 * buffer and keeps a stack of open containers, so its calls must come in document order: each key
 * followed by its value, each container closed. Failures are returned as Error values, except in
 * to_value, which throws.
 */
#include "storage/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorva::storage::json {
namespace {

// Bounds the recursion of value, array and object, and with it the stack used on hostile nesting:
// 128 nested containers are accepted, the 129th is refused.
constexpr int kMaxDepth = 128;

// A recursive-descent parser for one text, used once: after an error the shared stacks keep their
// partial contents. It holds only a view, so the text must outlive it, while the nodes own their
// strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    items_.reserve(64);
    members_.reserve(64);
  }

  Result<Node> document() {
    skip_ws();
    Node node;
    if (auto e = value(node, 0)) return std::unexpected(*e);
    skip_ws();
    if (pos_ < s_.size()) {
      // Consumes the offending character first, because errors report the last consumed position:
      // "1 x" fails at column 3. The other error paths advance for the same reason.
      advance();
      return std::unexpected(error("trailing characters"));
    }
    return node;
  }

 private:
  // Position of the last consumed character.
  std::uint32_t line() const { return line_; }
  // Counts the bytes consumed on the current line, not characters, so a two-byte UTF-8 character
  // adds 2. Right after a line break it is 0.
  std::uint32_t column() const { return static_cast<std::uint32_t>(pos_ - line_start_); }

  Error error(std::string_view what) const {
    return Error{fmt::format("{} at line {} column {}", what, line(), column())};
  }

  // The one place that counts lines. Code that moves pos_ directly must be sure it doesn't step
  // over a line break. The caller must have checked that a character is left.
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      advance();
  }

  // Called once a value has been consumed, so a node's position is its end: in [1, "ab"] the
  // string is marked with column 8, its closing quote. Later Reader errors point there.
  void mark(Node& n) const {
    n.line = line();
    n.column = column();
  }

  // Stops at the first mismatch: "nul" reports the end of input, while "nux" consumes the x and
  // reports column 3. What follows the word is left to the caller to check.
  std::optional<Error> literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      if (s_[pos_] != c) {
        advance();
        return error("expected ident");
      }
      advance();
    }
    return std::nullopt;
  }

  // Expects leading blanks to be skipped already. The depth is that of the enclosing container, 0
  // at the top. Numbers and containers return early because they mark the node themselves.
  std::optional<Error> value(Node& out, int depth) {
    if (pos_ >= s_.size()) return error("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case 'n':
        if (auto e = literal("null")) return e;
        out.kind = Node::Kind::null;
        break;
      case 't':
        if (auto e = literal("true")) return e;
        out.kind = Node::Kind::boolean;
        out.boolean = true;
        break;
      case 'f':
        if (auto e = literal("false")) return e;
        out.kind = Node::Kind::boolean;
        out.boolean = false;
        break;
      case '"':
        out.kind = Node::Kind::string;
        if (auto e = string(out.string)) return e;
        break;
      case '[':
        if (depth >= kMaxDepth) return error("recursion limit exceeded");
        return array(out, depth + 1);
      case '{':
        if (depth >= kMaxDepth) return error("recursion limit exceeded");
        return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        advance();
        return error("expected value");
    }
    mark(out);
    return std::nullopt;
  }

  // Items and members are gathered on stacks shared by all levels and moved into a vector of the right size
  // when their container closes: one allocation per container instead of one per doubling.
  std::optional<Error> array(Node& out, int depth) {
    out.kind = Node::Kind::array;
    advance();  // [
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      advance();
      mark(out);
      return std::nullopt;
    }
    // Entries from base upwards belong to this array, those below to enclosing ones. In
    // [1,[2,3],4] the inner array starts at base 1, takes 2 and 3 off the stack, and is then
    // pushed as one item by the outer array.
    const std::size_t base = items_.size();
    while (true) {
      skip_ws();
      // The item is parsed into a local, not into a slot of the shared stack, since nested arrays
      // push onto that stack and may reallocate it.
      Node item;
      if (auto e = value(item, depth)) return e;
      items_.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing a list");
      char c = s_[pos_];
      advance();
      if (c == ']') break;
      if (c != ',') return error("expected `,` or `]`");
      skip_ws();
      // Checked here because value would otherwise meet the bracket and report a missing value.
      // The bracket is not consumed, so the position is that of the character before it.
      if (pos_ < s_.size() && s_[pos_] == ']') return error("trailing comma");
    }
    out.items.reserve(items_.size() - base);
    std::move(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end(), std::back_inserter(out.items));
    // Drops the moved-from nodes, giving the stack back to the enclosing array exactly as it was
    // at base.
    items_.resize(base);
    mark(out);
    return std::nullopt;
  }

  std::optional<Error> object(Node& out, int depth) {
    out.kind = Node::Kind::object;
    advance();  // {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      advance();
      mark(out);
      return std::nullopt;
    }
    const std::size_t base = members_.size();
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] != '"') {
        advance();
        return error("key must be a string");
      }
      std::string key;
      if (auto e = string(key)) return e;
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] != ':') {
        advance();
        return error("expected `:`");
      }
      advance();
      skip_ws();
      Node v;
      if (auto e = value(v, depth)) return e;
      // Repeated keys are not merged or refused here: each pair is kept, in the order of the text.
      members_.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      char c = s_[pos_];
      advance();
      if (c == '}') break;
      if (c != ',') return error("expected `,` or `}`");
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return error("trailing comma");
    }
    out.members.reserve(members_.size() - base);
    std::move(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), std::back_inserter(out.members));
    members_.resize(base);
    mark(out);
    return std::nullopt;
  }

  // Reads exactly four digits in either case, shifting 4 bits for each: "00e9" gives 0xE9. Nothing
  // is returned when the text ends early or a character is not a hex digit.
  std::optional<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return std::nullopt;
      char c = s_[pos_];
      advance();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Splits the code point into groups of 6 bits behind a lead byte that tells the length. 0xE9
  // becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Callers have already combined surrogates,
  // which must not be encoded one by one.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Copies whole runs of plain bytes and decodes only the escapes between them. Expects pos_ at
  // the opening quote and an empty out, because the text is appended and the UTF-8 check at the
  // end covers all of it.
  std::optional<Error> string(std::string& out) {
    advance();  // opening quote
    std::size_t run_start = pos_;
    // Only a text with a byte above 0x7F can be invalid UTF-8.
    bool ascii = true;
    while (true) {
      // A run of plain characters holds no line break (that is a control character), so it is skipped
      // without the line count.
      const char* p = s_.data() + pos_;
      const char* const end = s_.data() + s_.size();
      // Gathers the top bits of the whole run by OR, so one test after the loop shows whether any
      // byte was above 0x7F.
      unsigned char high = 0;
      while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
        ++p;
      }
      pos_ = static_cast<std::size_t>(p - s_.data());
      if (high & 0x80) ascii = false;
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run_start, pos_ - run_start));
        advance();
        break;
      }
      // Raw control characters must be escaped in JSON. A raw line break goes through advance, so
      // that error is reported at column 0 of the following line.
      if (c < 0x20) {
        advance();
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      out.append(s_.substr(run_start, pos_ - run_start));
      advance();
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      char e = s_[pos_];
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return error("invalid escape");
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          // A code point above 0xFFFF comes as two escapes, each carrying 10 bits. For D83D and
          // DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high half without a low half
          // right after it is refused.
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return error("unexpected end of hex escape");
            advance();
            advance();
            auto low = hex4();
            if (!low) return error("invalid escape");
            if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (*cp >= 0x80) ascii = false;
          put_utf8(out, *cp);
          break;
        }
        default:
          return error("invalid escape");
      }
      // The next run starts behind the escape, so its raw characters are not copied along with the
      // decoded one.
      run_start = pos_;
    }
    // Checks the decoded text rather than the source, in one pass, and is skipped for pure ASCII.
    if (!ascii && !is_valid_utf8(out)) return error("invalid unicode code point");
    return std::nullopt;
  }

  // Walks the JSON grammar by hand before converting, because from_chars alone would take forms
  // JSON forbids, such as "01" or "1.".
  std::optional<Error> number(Node& out) {
    std::size_t start = pos_;
    bool negative = false;
    bool is_float = false;
    // The characters of a number are never a line break: they are stepped over without the line count.
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) {
      // A lone "-" at the end of the text has no further character to consume, hence the bounds
      // check.
      if (pos_ < s_.size()) advance();
      return error("invalid number");
    }
    // A leading zero must stand alone: "0" and "0.5" are accepted, "01" is refused.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) {
        advance();
        return error("invalid number");
      }
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) {
        if (pos_ < s_.size()) advance();
        return error("invalid number");
      }
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) {
        if (pos_ < s_.size()) advance();
        return error("invalid number");
      }
      while (digit()) ++pos_;
    }
    std::string_view tok = s_.substr(start, pos_ - start);
    mark(out);
    // Integers keep their exact value, split by sign into two kinds. One that fits neither type
    // falls through and is read as a double: 18446744073709551616, one above the unsigned maximum,
    // becomes floating.
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (r.ec == std::errc{}) {
          out.kind = Node::Kind::neg_int;
          out.neg_int = v;
          return std::nullopt;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (r.ec == std::errc{}) {
          out.kind = Node::Kind::pos_int;
          out.pos_int = v;
          return std::nullopt;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    // from_chars uses this one code both for too large and for too small, and leaves d unchanged.
    // strtod tells them apart: 1e400 gives infinity, 1e-400 a value near zero. It needs a
    // terminated string, hence the copy.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      if (std::abs(std::strtod(std::string(tok).c_str(), nullptr)) > 1) return error("number out of range");
      // Keeps the sign of a negative number that underflowed.
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{}) {
      return error("invalid number");
    }
    out.kind = Node::Kind::floating;
    out.floating = d;
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Index of the first byte of the current line, from which column() is computed.
  std::size_t line_start_ = 0;
  // Finished children of all containers still open, innermost last; members_ does the same for
  // objects.
  std::vector<Node> items_;
  std::vector<std::pair<std::string, Node>> members_;
};

// Rust-style display of a double: shortest round-trip digits, never an exponent, always a decimal point.
std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny ones
  // have over 300 zeros after it.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Takes the shortest digits that read back to the same value and places the decimal point itself.
// Instantiating it for float matters: the digits are then the shortest for that type. Infinities
// and NaN become null, as JSON has no numbers for them.
template <class F>
std::string pretty_float(F v, int max_kk, int min_kk) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars accepts a minus sign but no plus, and to_chars writes exponents such as "e+03".
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and the exponent is 3, so k is -1 and kk is 4: the point
  // goes after the fourth digit.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  // Whole numbers are padded with zeros up to the limit. With max_kk 16, 1e15 has kk 16 and is
  // written out with ".0", while 1e16 has kk 17 and becomes "1e16".
  if (k >= 0 && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

Result<Node> parse(std::string_view text) { return Parser(text).document(); }

// Builds the tree Parser would give for the same data, recursively and with copied strings, but
// sets no positions; such nodes should be read with Source::value so that messages leave them out.
Node from_value(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::boolean;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::pos_int;
      n.pos_int = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // Non-negative values go to pos_int whatever type nlohmann held them in, because Parser does
      // the same and readers tell the kinds apart.
      if (i >= 0) {
        n.kind = Node::Kind::pos_int;
        n.pos_int = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::neg_int;
        n.neg_int = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::floating;
      n.floating = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::string;
      n.string = v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      n.kind = Node::Kind::array;
      // Binary data has no JSON form and ends up as an empty array.
      if (v.is_array())
        for (const auto& item : v) n.items.push_back(from_value(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::object;
      for (const auto& [key, item] : v.items()) n.members.emplace_back(key, from_value(item));
      // nlohmann's object is an ordered map already; sort anyway so an ordered_json source behaves alike.
      std::stable_sort(n.members.begin(), n.members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      break;
  }
  return n;
}

// Names what was found, for the "invalid type" and "invalid value" messages. Scalars show their
// value, containers only their kind, which keeps messages short for large trees.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::pos_int: return fmt::format("integer `{}`", n.pos_int);
    case Node::Kind::neg_int: return fmt::format("integer `{}`", n.neg_int);
    case Node::Kind::floating: return fmt::format("floating point `{}`", display_float(n.floating));
    case Node::Kind::string: {
      std::string out = "string \"";
      for (unsigned char c : n.string) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case 0: out += "\\0"; break;
          default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out += static_cast<char>(c);
        }
      }
      out += '"';
      return out;
    }
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "null";
}

// The limits decide where exponents begin: for a float 1e12 is written in full and 1e13 as "1e13";
// 0.000001 stays decimal and 1e-7 gets an exponent.
std::string format_f32(float v) { return pretty_float(v, 13, -6); }
std::string format_f64(double v) { return pretty_float(v, 16, -5); }

// All reader messages pass through here, so the position is added in one place and only for nodes
// that came from text.
Error Reader::fail(const Node& at, std::string message) const {
  if (source_ == Source::text) message += fmt::format(" at line {} column {}", at.line, at.column);
  return Error{std::move(message)};
}

Error Reader::invalid_type(const Node& at, std::string_view expected) const {
  return fail(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
}

Error Reader::invalid_value(const Node& at, std::string_view expected) const {
  return fail(at, fmt::format("invalid value: {}, expected {}", describe(at), expected));
}

Result<bool> Reader::boolean(const Node& n) const {
  if (n.kind != Node::Kind::boolean) return std::unexpected(invalid_type(n, "a boolean"));
  return n.boolean;
}

Result<std::string> Reader::string(const Node& n) const {
  if (n.kind != Node::Kind::string) return std::unexpected(invalid_type(n, "a string"));
  return n.string;
}

Result<std::vector<std::string>> Reader::string_list(const Node& n) const {
  return list(n, [this](const Node& item) { return string(item); });
}

// Accepts integers too. Those beyond 2^53 may be rounded to the nearest double.
Result<double> Reader::f64(const Node& n) const {
  switch (n.kind) {
    case Node::Kind::pos_int: return static_cast<double>(n.pos_int);
    case Node::Kind::neg_int: return static_cast<double>(n.neg_int);
    case Node::Kind::floating: return n.floating;
    default: return std::unexpected(invalid_type(n, "f64"));
  }
}

Result<float> Reader::f32(const Node& n) const {
  double d = 0;
  switch (n.kind) {
    case Node::Kind::pos_int: d = static_cast<double>(n.pos_int); break;
    case Node::Kind::neg_int: d = static_cast<double>(n.neg_int); break;
    case Node::Kind::floating: d = n.floating; break;
    default: return std::unexpected(invalid_type(n, "f32"));
  }
  // Rounds to the nearest float. A number such as 1e39 is a valid double but exceeds the float
  // range, and is refused by the check below rather than passed on as infinity.
  float f = static_cast<float>(d);
  if (!std::isfinite(f))
    return std::unexpected(fail(n, fmt::format("invalid value: floating point `{}`, expected a finite f32",
                                               format_f64(d))));
  return f;
}

// The two kinds are compared in their own types, so a large unsigned value is tested against max
// before it is cast to signed. Numbers written with a fraction or exponent are refused even when
// whole, such as 1.0, because they were parsed as floating.
Result<std::int64_t> Reader::integer_in(const Node& n, std::int64_t min, std::uint64_t max,
                                        std::string_view name) const {
  switch (n.kind) {
    case Node::Kind::pos_int:
      if (n.pos_int > max) return std::unexpected(invalid_value(n, name));
      return static_cast<std::int64_t>(n.pos_int);
    case Node::Kind::neg_int:
      if (n.neg_int < min) return std::unexpected(invalid_value(n, name));
      return n.neg_int;
    default:
      return std::unexpected(invalid_type(n, name));
  }
}

// Returns the index in variants, so their order must match what the caller maps it to. Two forms
// are accepted: the name as a string, or an object with that name as its single key and null as
// the value.
Result<std::size_t> Reader::variant(const Node& n, std::span<const std::string_view> variants) const {
  auto expected_list = [&] {
    if (variants.empty()) return std::string("there are no variants");
    if (variants.size() == 1) return fmt::format("expected `{}`", variants[0]);
    if (variants.size() == 2) return fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
    std::string s = "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) s += ", ";
      s += fmt::format("`{}`", variants[i]);
    }
    return s;
  };
  auto lookup = [&](const Node& at, const std::string& text) -> Result<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == text) return i;
    return std::unexpected(fail(at, fmt::format("unknown variant `{}`, {}", text, expected_list())));
  };
  if (n.kind == Node::Kind::string) return lookup(n, n.string);
  if (n.kind == Node::Kind::object) {
    // Tested before members[0] is used, which an empty object doesn't have.
    if (n.members.size() != 1) return std::unexpected(invalid_value(n, "map with a single key"));
    auto idx = lookup(n, n.members[0].first);
    if (!idx) return idx;
    if (n.members[0].second.kind != Node::Kind::null)
      return std::unexpected(invalid_type(n.members[0].second, "unit variant"));
    return idx;
  }
  return std::unexpected(invalid_type(n, "string or map"));
}

std::optional<Error> require(const Reader& rd, const Node& at, const StructSpec& spec, const FieldSet& seen,
                             std::initializer_list<std::size_t> required) {
  if (at.kind == Node::Kind::array) return std::nullopt;  // the array form checks its length instead
  for (std::size_t i : required)
    if (!seen.test(i)) return rd.fail(at, fmt::format("missing field `{}`", spec.fields[i]));
  return std::nullopt;
}

namespace detail {

// Accepts an object with any members, or an array holding between positional_min and
// positional_fields items. With 2 and 3 as limits, arrays of 1 and of 4 items are refused, each
// with its own message.
std::optional<Error> check_struct_shape(const Reader& rd, const Node& node, const StructSpec& spec) {
  if (node.kind == Node::Kind::object) return std::nullopt;
  if (node.kind == Node::Kind::array) {
    const std::size_t n = node.items.size();
    if (n < spec.positional_min)
      return rd.fail(node, fmt::format("invalid length {}, expected struct {} with {} elements", n, spec.name,
                                       spec.positional_fields));
    if (n > spec.positional_fields) {
      if (rd.source() == Source::text) return rd.fail(node, "trailing characters");
      return rd.fail(node, fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    return std::nullopt;
  }
  return rd.invalid_type(node, fmt::format("struct {}", spec.name));
}

// An empty key is handled apart because front() on an empty view is undefined. In the main loop
// the equal size, tested first, guarantees that the field is not empty either.
std::optional<std::size_t> field_index(const StructSpec& spec, std::string_view key) {
  if (key.empty()) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
      if (spec.fields[i].empty()) return i;
    return std::nullopt;
  }
  // Length and first byte rule out most fields before a full comparison.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const std::string_view field = spec.fields[i];
    if (field.size() == key.size() && field.front() == key.front() && field == key) return i;
  }
  return std::nullopt;
}

// Returns indices, leaving the node as it is. Members from text are visited as written, those from
// a value by key in byte order; the stable sort keeps repeated keys in their relative order.
std::vector<std::size_t> member_order(const Reader& rd, const Node& node) {
  std::vector<std::size_t> order(node.members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (rd.source() == Source::value)
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return node.members[a].first < node.members[b].first; });
  return order;
}

}  // namespace detail

// ---- writing ----

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length and the first bits of the code point. A continuation byte in
    // this place, such as 0x80, matches none of the patterns and is refused.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads up to len - 1 bytes further on.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bits are not enough. C0 80 decodes to 0, which belongs in one byte, and ED A0 80
    // decodes to the surrogate 0xD800; both are refused, as is anything above 0x10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Copies the stretches between escapes in one go. For "a", line break, "b" it appends "a", then
// the escape, then "b" after the loop. Bytes from 0x80 up pass unchanged and unchecked, so the
// output is valid UTF-8 only if the input is.
void write_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // This continue acts on the loop, not the switch: the byte stays in the current run.
        if (c >= 0x20) continue;
    }
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

Writer::Writer(Style style, Floats floats) : style_(style), floats_(floats) { out_.reserve(128); }

// Called ahead of every key and value to place commas and indentation. A value right after its key
// gets neither, since the key already took them; at the top level there is no container and
// nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (style_ == Style::pretty) {
    out_ += '\n';
    out_.append(first_.size() * 2, ' ');
  }
}

void Writer::open(char c) {
  before_value();
  out_ += c;
  // One flag for each open container, true until its first entry. It is pushed after before_value,
  // which still works on the enclosing container.
  first_.push_back(true);
}

void Writer::close(char c) {
  // Needs an open container, since back() on an empty stack is undefined. The flag is still true
  // if nothing was written, and the brackets then stay together as "{}" even in pretty style.
  bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::pretty && !empty) {
    out_ += '\n';
    // The container was popped already, so its bracket lines up with the line that opened it, two
    // spaces for each remaining level.
    out_.append(first_.size() * 2, ' ');
  }
  out_ += c;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  write_escaped(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  // Makes the next before_value skip its separator, so a value must follow before another key.
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::integer(std::int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
  return *this;
}
Writer& Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
  return *this;
}
Writer& Writer::f32(float v) {
  before_value();
  // Widening exposes the digits of the double: a float 0.1 is written as 0.10000000149011612
  // instead of 0.1.
  out_ += floats_ == Floats::widened ? format_f64(static_cast<double>(v)) : format_f32(v);
  return *this;
}
Writer& Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
  return *this;
}
Writer& Writer::string(std::string_view v) {
  before_value();
  write_escaped(out_, v);
  return *this;
}
// The text is inserted without a check or escaping and must be one complete JSON value. In pretty
// style its own lines are not indented again.
Writer& Writer::raw(std::string_view text) {
  before_value();
  out_ += text;
  return *this;
}

// Uses nlohmann's parser, not the one above: malformed text throws nlohmann::json::parse_error
// instead of returning an Error, so callers must be ready to catch it.
nlohmann::json to_value(std::string_view json_text) { return nlohmann::json::parse(json_text); }

}  // namespace quorva::storage::json
