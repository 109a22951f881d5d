/*
 * Converts bytes to Base64 text and back by table lookups, with one set of compile-time tables per
 * alphabet, bundled in an Alphabet. The public encoders pick the alphabet and the padding and
 * share encode_with. The decoders settle everything about "=" first and then share decode_symbols,
 * which works on bare symbols and checks that the leftover bits are zero. decode_key32 builds on
 * decode for 32-byte keys.
 */
#include "crypto/base64.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/static_keypair.hpp"

namespace quorva::crypto::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Outside the range 0 to 63 of real symbol values, so it cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

// Maps a character code to its 6-bit value.
struct Table {
  std::array<std::uint8_t, 256> value{};
  constexpr explicit Table(const char* alphabet) {
    // Must come before the loop: entries left at zero would read as the symbol "A".
    value.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
  }
};

constexpr Table kStandardTable(kStandard);
constexpr Table kUrlTable(kUrl);

// Encoding: each 12 bits of input give two output characters, looked up together.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pair{};
  constexpr explicit PairTable(const char* alphabet) {
    // The high six bits pick the first character and the low six the second: 0x4D6 splits into 19
    // and 22, "TW" in both alphabets.
    for (std::size_t i = 0; i < 4096; ++i) pair[i] = {alphabet[i >> 6], alphabet[i & 63]};
  }
};

constexpr PairTable kStandardPairs(kStandard);
constexpr PairTable kUrlPairs(kUrl);

// Decoding: one table per position in a group of four, each holding the symbol's bits already in place, so a
// group is four loads and three ORs. Any character outside the alphabet sets a bit above the 24 data bits.
constexpr std::uint32_t kBad = 1u << 24;

struct GroupTables {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
  constexpr explicit GroupTables(const Table& symbols) {
    for (std::size_t c = 0; c < 256; ++c) {
      const std::uint8_t v = symbols.value[c];
      // The shifts are 18, 12, 6 and 0 for positions 0 to 3, so "T" (19) in first place is stored
      // as 19 << 18.
      for (std::size_t k = 0; k < 4; ++k) at[k][c] = v == kInvalid ? kBad : std::uint32_t{v} << (18 - 6 * k);
    }
  }
};

constexpr GroupTables kStandardGroups(kStandardTable);
constexpr GroupTables kUrlGroups(kUrlTable);

// Holds references to the tables, which works because they are namespace constants that outlive
// every use.
struct Alphabet {
  const PairTable& pairs;
  const Table& symbols;
  const GroupTables& groups;
};

constexpr Alphabet kStandardAlphabet{kStandardPairs, kStandardTable, kStandardGroups};
constexpr Alphabet kUrlAlphabet{kUrlPairs, kUrlTable, kUrlGroups};

// A remainder of one byte needs two symbols and one of two bytes needs three: 32 bytes give 10 * 4
// + 3 = 43 characters, against 44 when padded.
std::size_t unpadded_length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

std::string encode_with(const Alphabet& alphabet, const std::uint8_t* data, std::size_t n, bool pad) {
  const auto& pairs = alphabet.pairs.pair;
  const std::size_t length = pad ? encoded_length(n) : unpadded_length(n);
  std::string out;
  // The operation's size argument is not used: g++ 12's library passes the capacity there.
  out.resize_and_overwrite(length, [&](char* o, std::size_t) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
      // Three bytes form 24 bits, which are two pair lookups: "Man" is 0x4D616E, so 0x4D6 gives
      // "TW" and 0x16E gives "Fu".
      const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
      std::memcpy(o, pairs[v >> 12].data(), 2);
      std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
      // The byte is followed by four zero bits: "M" becomes 0x4D0, written as "TQ" and, when
      // padded, "TQ==".
      const std::uint32_t v = std::uint32_t{data[i]} << 4;  // 12 bits
      std::memcpy(o, pairs[v].data(), 2);
      if (pad) std::memcpy(o + 2, "==", 2);
    } else if (rest == 2) {
      // Two bytes are followed by two zero bits: "Ma" becomes 0x13584, whose upper 12 bits give
      // "TW" and lower six give "E".
      const std::uint32_t v = ((std::uint32_t{data[i]} << 8) | data[i + 1]) << 2;  // 18 bits
      std::memcpy(o, pairs[v >> 6].data(), 2);
      // An index below 64 has zero high bits, so the wanted symbol is the second character of its
      // pair.
      o[2] = pairs[v & 63][1];
      if (pad) o[3] = '=';
    }
    return length;
  });
  return out;
}

// Decodes unpadded symbols; `text` holds no "=".
std::expected<std::vector<std::uint8_t>, DecodeError> decode_symbols(const Alphabet& alphabet,
                                                                     std::string_view text) {
  const std::size_t rest = text.size() % 4;
  // A single leftover symbol carries six bits, too few for a byte.
  if (rest == 1) return std::unexpected(DecodeError::invalid_length);
  const std::size_t groups = text.size() / 4;
  // Two leftover symbols yield one byte and three yield two: 43 characters give 10 * 3 + 2 = 32
  // bytes.
  std::vector<std::uint8_t> out(groups * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  const auto& [d0, d1, d2, d3] = alphabet.groups.at;
  // Checked once per block rather than per group: a bad character anywhere gives the same error.
  constexpr std::size_t kBlock = 64;
  for (std::size_t g = 0; g < groups;) {
    const std::size_t block_end = std::min(groups, g + kBlock);
    std::uint32_t seen = 0;
    for (; g < block_end; ++g, s += 4, o += 3) {
      const std::uint32_t v = d0[s[0]] | d1[s[1]] | d2[s[2]] | d3[s[3]];
      // Collects the kBad bit of every group in the block. The bytes written meanwhile may be
      // garbage, but they stay in the local vector, which is dropped on error.
      seen |= v;
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
    }
    if (seen & kBad) return std::unexpected(DecodeError::invalid_character);
  }
  // From here on, s and o stand just past the last full group, at the two or three leftover
  // symbols.
  if (rest == 0) return out;
  const auto& symbols = alphabet.symbols.value;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    const std::uint8_t sym = symbols[s[k]];
    if (sym == kInvalid) return std::unexpected(DecodeError::invalid_character);
    // Ends with 12 bits for two symbols or 18 for three.
    v = (v << 6) | sym;
  }
  // The 2 or 4 bits left over must be zero for the text to be the canonical one.
  if (rest == 2) {
    // "TQ" gives 0x4D0 and decodes to 0x4D; "TR" gives 0x4D1, which would yield the same byte, and
    // is refused.
    if (v & 0xF) return std::unexpected(DecodeError::trailing_bits);
    o[0] = static_cast<std::uint8_t>(v >> 4);
  } else {
    // 18 bits hold two bytes and two spare bits.
    if (v & 0x3) return std::unexpected(DecodeError::trailing_bits);
    o[0] = static_cast<std::uint8_t>(v >> 10);
    o[1] = static_cast<std::uint8_t>(v >> 2);
  }
  return out;
}

}  // namespace

std::string_view error_code(DecodeError e) {
  switch (e) {
    case DecodeError::invalid_length: return "invalid_length";
    case DecodeError::invalid_character: return "invalid_character";
    case DecodeError::invalid_padding: return "invalid_padding";
    case DecodeError::trailing_bits: return "trailing_bits";
  }
  // Reached only for a value outside the enumerators.
  return "invalid_character";
}

std::string_view error_text(DecodeError e) {
  switch (e) {
    case DecodeError::invalid_length: return "invalid base64 length";
    case DecodeError::invalid_character: return "invalid base64 character";
    case DecodeError::invalid_padding: return "invalid base64 padding";
    case DecodeError::trailing_bits: return "non-canonical base64 trailing bits";
  }
  return "invalid base64 character";
}

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(kStandardAlphabet, bytes.data(), bytes.size(), true);
}

std::string encode(std::string_view bytes) {
  return encode_with(kStandardAlphabet, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), true);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode_with(kUrlAlphabet, bytes.data(), bytes.size(), false);
}

std::string encode_url(std::string_view bytes) {
  return encode_with(kUrlAlphabet, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false);
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  // An empty text passes this and the checks below, and decodes to no bytes.
  if (text.size() % 4 != 0) return std::unexpected(DecodeError::invalid_length);
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" can end a valid text; the count above stops at three, which is enough to tell.
  if (pad == 3) return std::unexpected(DecodeError::invalid_padding);
  std::string_view body = text.substr(0, text.size() - pad);
  // Caught here so that a misplaced "=" is reported as a padding error; decode_symbols would call
  // it an invalid character.
  if (body.find('=') != std::string_view::npos) return std::unexpected(DecodeError::invalid_padding);
  // A padded text must leave exactly the symbols that padding stands in for.
  std::size_t tail = body.size() % 4;
  if ((pad == 0 && tail != 0) || (pad == 1 && tail != 3) || (pad == 2 && tail != 2))
    return std::unexpected(DecodeError::invalid_padding);
  return decode_symbols(kStandardAlphabet, body);
}

// No multiple of four is required here; decode_symbols refuses the one impossible length, a single
// symbol left over.
std::expected<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::unexpected(DecodeError::invalid_padding);
  return decode_symbols(kUrlAlphabet, text);
}

std::optional<std::array<std::uint8_t, 32>> decode_key32(std::string_view text) {
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> key;
  if (bytes->size() == 32) {
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
  }
  // Runs for a wrong length too, since the vector would release its memory without clearing it.
  wipe(bytes->data(), bytes->size());
  return key;
}

}  // namespace quorva::crypto::base64
