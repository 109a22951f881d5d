#pragma once
// Strict JSON reading and exact JSON writing shared by every record of the program.
//
// Reading rules (files, sidecars, command arguments): members in any order; keys a record does not know
// are skipped with their values; a known key given twice in text fails; a missing optional member takes its
// default; a missing required member fails naming the first one missing; null only where a member is
// optional; integers are whole numbers in range, never with a fraction or exponent. Records read from a
// parsed value (a command's argument) take their members in ascending key order, a repeated key having
// already been resolved to its last value. Error texts follow the wording the page and the files expect,
// for example "invalid type: floating point `1.5`, expected u32"; errors read from text end in
// " at line L column C".

#include <bitset>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorva::storage::json {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A JSON value read from text (with the position where it ends) or taken from a parsed value.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, pos_int, neg_int, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t pos_int = 0;
  std::int64_t neg_int = 0;
  double floating = 0;
  std::string string;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::uint32_t line = 0;    // 1-based, text only
  std::uint32_t column = 0;  // of the value's last character, text only
};

// Parses one JSON document followed by nothing but white space. Strings must be valid UTF-8.
Result<Node> parse(std::string_view text);

// Takes a parsed value; object members come out in ascending byte order of their keys.
Node from_value(const nlohmann::json& value);

enum class Source : std::uint8_t { text, value };

// How a value is described in errors: "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// Shortest text that reads back to the same float, in the JSON writer's notation (0.7, 1.0, 1e39).
std::string format_f32(float value);
std::string format_f64(double value);

class Reader {
 public:
  explicit Reader(Source source) : source_(source) {}
  Source source() const { return source_; }

  Error fail(const Node& at, std::string message) const;
  Error invalid_type(const Node& at, std::string_view expected) const;
  Error invalid_value(const Node& at, std::string_view expected) const;

  Result<bool> boolean(const Node& node) const;
  Result<std::string> string(const Node& node) const;
  Result<float> f32(const Node& node) const;  // any number; refuses one beyond the f32 range
  Result<double> f64(const Node& node) const;

  template <class Int>
  Result<Int> integer(const Node& node) const {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    auto wide = integer_in(node, static_cast<std::int64_t>(std::numeric_limits<Int>::min()),
                           static_cast<std::uint64_t>(std::numeric_limits<Int>::max()), int_name<Int>());
    if (!wide) return std::unexpected(wide.error());
    return static_cast<Int>(*wide);
  }

  // null gives the absent value; anything else goes to `read`.
  template <class F>
  auto optional(const Node& node, F&& read) const
      -> Result<std::optional<typename std::invoke_result_t<F, const Node&>::value_type>> {
    if (node.kind == Node::Kind::null) return std::nullopt;
    auto v = read(node);
    if (!v) return std::unexpected(v.error());
    return std::optional(std::move(*v));
  }

  template <class F>
  auto list(const Node& node, F&& read) const
      -> Result<std::vector<typename std::invoke_result_t<F, const Node&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Node&>::value_type;
    if (node.kind != Node::Kind::array) return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      auto v = read(item);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  Result<std::vector<std::string>> string_list(const Node& node) const;

  // Optional forms: null gives the absent value.
  template <class Int>
  Result<std::optional<Int>> opt_integer(const Node& node) const {
    return optional(node, [this](const Node& n) { return integer<Int>(n); });
  }
  Result<std::optional<float>> opt_f32(const Node& node) const {
    return optional(node, [this](const Node& n) { return f32(n); });
  }
  Result<std::optional<bool>> opt_boolean(const Node& node) const {
    return optional(node, [this](const Node& n) { return boolean(n); });
  }
  Result<std::optional<std::string>> opt_string(const Node& node) const {
    return optional(node, [this](const Node& n) { return string(n); });
  }

  // A unit enumeration: its text, or a one-member object {"text": null}. Returns the variant's index.
  Result<std::size_t> variant(const Node& node, std::span<const std::string_view> variants) const;

 private:
  template <class Int>
  static constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else return "i64";
  }
  Result<std::int64_t> integer_in(const Node& node, std::int64_t min, std::uint64_t max,
                                  std::string_view name) const;
  Source source_;
};

// The shape of a record for read_struct.
struct StructSpec {
  std::string_view name;                     // "SamplingConfig": errors say "struct SamplingConfig"
  std::span<const std::string_view> fields;  // keys in declaration order; retired keys may follow
  std::size_t positional_fields;             // how many leading keys the array form carries
  std::size_t positional_min;                // an array with fewer elements fails
};

using FieldSet = std::bitset<64>;

// Visits each member of an object (or element of the array form) whose key is in spec.fields, calling
// visit(field_index, node) -> std::optional<Error>. Unknown keys are skipped, a repeated known key fails
// when reading text. Returns the set of fields seen.
template <class Visit>
Result<FieldSet> read_struct(const Reader& rd, const Node& node, const StructSpec& spec, Visit&& visit);

// Stores a read value in its field, or hands back the error: `return assign(c.top_k, rd.integer<...>(n));`
template <class T, class R>
std::optional<Error> assign(T& field, R&& result) {
  if (!result) return std::move(result.error());
  field = std::move(*result);
  return std::nullopt;
}

// The first of `required` (in the order given) that is not in `seen` fails with "missing field `key`".
std::optional<Error> require(const Reader& rd, const Node& at, const StructSpec& spec, const FieldSet& seen,
                             std::initializer_list<std::size_t> required);

namespace detail {
std::optional<Error> check_struct_shape(const Reader& rd, const Node& node, const StructSpec& spec);
std::optional<std::size_t> field_index(const StructSpec& spec, std::string_view key);
std::vector<std::size_t> member_order(const Reader& rd, const Node& node);
}  // namespace detail

template <class Visit>
Result<FieldSet> read_struct(const Reader& rd, const Node& node, const StructSpec& spec, Visit&& visit) {
  if (auto e = detail::check_struct_shape(rd, node, spec)) return std::unexpected(std::move(*e));
  FieldSet seen;
  if (node.kind == Node::Kind::array) {
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      if (auto e = visit(i, node.items[i])) return std::unexpected(std::move(*e));
      seen.set(i);
    }
    return seen;
  }
  for (std::size_t m : detail::member_order(rd, node)) {
    const auto& [key, value] = node.members[m];
    auto idx = detail::field_index(spec, key);
    if (!idx) continue;
    if (seen.test(*idx) && rd.source() == Source::text)
      return std::unexpected(rd.fail(value, "duplicate field `" + key + "`"));
    if (auto e = visit(*idx, value)) return std::unexpected(std::move(*e));
    seen.set(*idx);
  }
  return seen;
}

// Reads a whole text document with `read(reader, node)`.
template <class F>
auto read_text(std::string_view text, F&& read) -> std::invoke_result_t<F, const Reader&, const Node&> {
  auto node = parse(text);
  if (!node) return std::unexpected(node.error());
  return read(Reader(Source::text), *node);
}

// Reads a parsed value with `read(reader, node)`.
template <class F>
auto read_value(const nlohmann::json& value, F&& read)
    -> std::invoke_result_t<F, const Reader&, const Node&> {
  return read(Reader(Source::value), from_value(value));
}

// Writes JSON text: compact (no white space at all) or pretty (two spaces a level, "key": value, empty
// containers as {} and []). Floats are written as the shortest text that reads back to the same value;
// non-finite ones as null.
class Writer {
 public:
  enum class Style : std::uint8_t { compact, pretty };
  // widened: 32-bit floats are written as the double-precision expansion (0.699999988079071 for 0.7f),
  // the form they take inside an in-memory JSON value.
  enum class Floats : std::uint8_t { shortest, widened };

  explicit Writer(Style style = Style::compact, Floats floats = Floats::shortest);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);
  Writer& null();
  Writer& boolean(bool v);
  Writer& integer(std::int64_t v);
  Writer& unsigned_integer(std::uint64_t v);
  Writer& f32(float v);
  Writer& f64(double v);
  Writer& string(std::string_view v);
  Writer& raw(std::string_view json_text);  // an already written value

  Writer& f32_or_null(const std::optional<float>& v) { return v ? f32(*v) : null(); }
  Writer& bool_or_null(const std::optional<bool>& v) { return v ? boolean(*v) : null(); }
  Writer& string_or_null(const std::optional<std::string>& v) { return v ? string(*v) : null(); }
  template <class Int>
  Writer& integer_or_null(const std::optional<Int>& v) {
    if (!v) return null();
    if constexpr (std::is_signed_v<Int>) return integer(*v);
    else return unsigned_integer(*v);
  }
  Writer& strings(const std::vector<std::string>& list) {
    begin_array();
    for (const auto& s : list) string(s);
    return end_array();
  }

  template <class T, class F>
  Writer& optional(const std::optional<T>& v, F&& write) {
    if (v) write(*this, *v);
    else null();
    return *this;
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  Style style_;
  Floats floats_;
};

void write_escaped(std::string& out, std::string_view text);
bool is_valid_utf8(std::string_view text);

// Turns written text into an in-memory value.
nlohmann::json to_value(std::string_view json_text);

}  // namespace quorva::storage::json

namespace quorva::storage::json {

// Records provide `static Result<T> read(const Reader&, const Node&)` and `void write(Writer&) const`;
// these give them their text and value forms.
template <class T>
Result<T> from_text(std::string_view text) {
  return read_text(text, [](const Reader& r, const Node& n) { return T::read(r, n); });
}

template <class T>
Result<T> from_value(const nlohmann::json& value) {
  return read_value(value, [](const Reader& r, const Node& n) { return T::read(r, n); });
}

// The literal null gives no record; anything else is read as the record.
template <class T>
Result<std::optional<T>> optional_from_text(std::string_view text) {
  return read_text(text, [](const Reader& r, const Node& n) -> Result<std::optional<T>> {
    if (n.kind == Node::Kind::null) return std::nullopt;
    auto v = T::read(r, n);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  });
}

template <class T>
std::string to_compact(const T& record) {
  Writer w(Writer::Style::compact);
  record.write(w);
  return w.take();
}

template <class T>
std::string to_pretty(const T& record) {
  Writer w(Writer::Style::pretty);
  record.write(w);
  return w.take();
}

// The in-memory form: 32-bit floats widened to double precision, keys in ascending order once dumped.
template <class T>
nlohmann::json to_json_value(const T& record) {
  Writer w(Writer::Style::compact, Writer::Floats::widened);
  record.write(w);
  return to_value(w.text());
}

}  // namespace quorva::storage::json
