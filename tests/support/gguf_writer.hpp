#pragma once
// Builds GGUF file headers for tests: magic, version, counts, key/value entries of every value type (nested
// arrays included) and tensor descriptions. Every count and length can be overridden to make hostile files,
// and the offset after each field is recorded so a file can be cut at every field boundary.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::testing::gguf {

enum Type : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7,
  STRING = 8, ARRAY = 9, U64 = 10, I64 = 11, F64 = 12
};

inline std::size_t fixed_size(std::uint32_t type) {
  switch (type) {
    case U8: case I8: case BOOL: return 1;
    case U16: case I16: return 2;
    case U32: case I32: case F32: return 4;
    case U64: case I64: case F64: return 8;
    default: return 0;
  }
}

struct Value {
  std::uint32_t type = U8;
  std::uint64_t bits = 0;                // scalars, little-endian in fixed_size(type) bytes
  std::string text;                      // STRING
  std::optional<std::uint64_t> length;   // STRING: length written in place of the real one
  std::uint32_t elem_type = U8;          // ARRAY
  std::vector<Value> items;              // ARRAY
  std::vector<std::string> strings;      // ARRAY of STRING, written without building a Value per element
  std::string raw;                       // ARRAY: element bytes written as they are
  std::optional<std::uint64_t> count;    // ARRAY: count written in place of the real one
};

inline Value scalar(std::uint32_t type, std::uint64_t bits) {
  Value v;
  v.type = type;
  v.bits = bits;
  return v;
}
inline Value u8(std::uint8_t x) { return scalar(U8, x); }
inline Value i8(std::int8_t x) { return scalar(I8, static_cast<std::uint8_t>(x)); }
inline Value u16(std::uint16_t x) { return scalar(U16, x); }
inline Value i16(std::int16_t x) { return scalar(I16, static_cast<std::uint16_t>(x)); }
inline Value u32(std::uint32_t x) { return scalar(U32, x); }
inline Value i32(std::int32_t x) { return scalar(I32, static_cast<std::uint32_t>(x)); }
inline Value f32(float x) { return scalar(F32, std::bit_cast<std::uint32_t>(x)); }
inline Value boolean(bool x) { return scalar(BOOL, x ? 1 : 0); }
inline Value u64(std::uint64_t x) { return scalar(U64, x); }
inline Value i64(std::int64_t x) { return scalar(I64, static_cast<std::uint64_t>(x)); }
inline Value f64(double x) { return scalar(F64, std::bit_cast<std::uint64_t>(x)); }
inline Value str(std::string s) {
  Value v;
  v.type = STRING;
  v.text = std::move(s);
  return v;
}
// A string whose length field says `length` whatever its bytes are.
inline Value str_with_length(std::string s, std::uint64_t length) {
  Value v = str(std::move(s));
  v.length = length;
  return v;
}
inline Value array(std::uint32_t elem_type, std::vector<Value> items) {
  Value v;
  v.type = ARRAY;
  v.elem_type = elem_type;
  v.items = std::move(items);
  return v;
}
inline Value string_array(std::vector<std::string> strings) {
  Value v;
  v.type = ARRAY;
  v.elem_type = STRING;
  v.strings = std::move(strings);
  v.count = v.strings.size();
  return v;
}
// An array whose header says `count` elements of `elem_type`, followed by `raw` bytes.
inline Value raw_array(std::uint32_t elem_type, std::uint64_t count, std::string raw = {}) {
  Value v;
  v.type = ARRAY;
  v.elem_type = elem_type;
  v.count = count;
  v.raw = std::move(raw);
  return v;
}
// `count` zeroed elements of a fixed-size type.
inline Value zero_array(std::uint32_t elem_type, std::uint64_t count) {
  return raw_array(elem_type, count, std::string(count * fixed_size(elem_type), '\0'));
}

class Writer {
 public:
  explicit Writer(std::uint32_t version = 3) : version_(version) {}

  Writer& magic(std::string m) { magic_ = std::move(m); return *this; }
  Writer& kv(std::string key, Value value) {
    kvs_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // A key/value entry whose key length field says `length`.
  Writer& kv_key_length(std::string key, std::uint64_t length, Value value) {
    key_lengths_.emplace_back(kvs_.size(), length);
    return kv(std::move(key), std::move(value));
  }
  Writer& kv_count(std::uint64_t n) { kv_count_ = n; return *this; }
  Writer& tensor_count(std::uint64_t n) { tensor_count_ = n; return *this; }
  Writer& tensor(std::string name, std::vector<std::uint64_t> dims, std::uint32_t type = 0, std::uint64_t offset = 0) {
    tensors_.push_back({std::move(name), std::move(dims), type, offset});
    return *this;
  }
  // Bytes appended after the tensor descriptions (padding, tensor data).
  Writer& tail(std::string bytes) { tail_ = std::move(bytes); return *this; }

  std::string bytes() {
    out_.clear();
    boundaries_.clear();
    put_raw(magic_);
    put(version_, 4);
    put(tensor_count_.value_or(tensors_.size()), 8);
    put(kv_count_.value_or(kvs_.size()), 8);
    for (std::size_t i = 0; i < kvs_.size(); ++i) {
      std::optional<std::uint64_t> key_length;
      for (const auto& [index, length] : key_lengths_)
        if (index == i) key_length = length;
      put_string(kvs_[i].first, key_length);
      put(kvs_[i].second.type, 4);
      put_value(kvs_[i].second);
    }
    for (const auto& t : tensors_) {
      put_string(t.name, std::nullopt);
      put(t.dims.size(), 4);
      for (auto d : t.dims) put(d, 8);
      put(t.type, 4);
      put(t.offset, 8);
    }
    if (!tail_.empty()) put_raw(tail_);
    return out_;
  }

  // Offsets just after each field written by the last bytes() call, in order.
  const std::vector<std::size_t>& boundaries() const { return boundaries_; }

 private:
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
    std::uint64_t offset;
  };

  void mark() { boundaries_.push_back(out_.size()); }
  void put_raw(std::string_view bytes) {
    out_.append(bytes);
    mark();
  }
  void put(std::uint64_t v, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    mark();
  }
  void put_string(std::string_view s, std::optional<std::uint64_t> length) {
    put(length.value_or(s.size()), 8);
    if (!s.empty()) put_raw(s);
  }
  void put_value(const Value& v) {
    if (v.type == STRING) {
      put_string(v.text, v.length);
    } else if (v.type == ARRAY) {
      put(v.elem_type, 4);
      put(v.count.value_or(v.items.size() + v.strings.size()), 8);
      for (const auto& item : v.items) put_value(item);  // elements carry no type code of their own
      for (const auto& s : v.strings) put_string(s, std::nullopt);
      if (!v.raw.empty()) put_raw(v.raw);
    } else {
      put(v.bits, fixed_size(v.type));
    }
  }

  std::uint32_t version_;
  std::string magic_ = "GGUF";
  std::vector<std::pair<std::string, Value>> kvs_;
  std::vector<std::pair<std::size_t, std::uint64_t>> key_lengths_;
  std::optional<std::uint64_t> kv_count_;
  std::optional<std::uint64_t> tensor_count_;
  std::vector<Tensor> tensors_;
  std::string tail_;
  std::string out_;
  std::vector<std::size_t> boundaries_;
};

// A whole model file: the header with one F32 tensor of `elements` values, padding to the default 32-byte
// alignment, then the tensor's data. Cut it with substr to make a file that stops short.
inline std::string with_tensor_data(Writer w, std::uint64_t elements) {
  constexpr std::uint32_t kTensorF32 = 0;  // the tensor type, not the value type F32
  std::string bytes = w.tensor("weights", {elements}, kTensorF32, 0).bytes();
  bytes.resize((bytes.size() + 31) / 32 * 32, '\0');
  bytes.append(elements * 4, '\x11');
  return bytes;
}

// The size of the header alone in a with_tensor_data file: where its tensor data would start, unpadded.
inline std::size_t header_size(Writer w, std::uint64_t elements) {
  return w.tensor("weights", {elements}, 0, 0).bytes().size();
}

}  // namespace quorva::testing::gguf
