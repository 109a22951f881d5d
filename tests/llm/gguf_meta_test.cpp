/*
 * Checks the GGUF header reader on headers built field by field. Many tests read the same bytes
 * from memory and from a temporary file through read_both, which compares the two results before
 * the test looks at the value or the error. read_gguf_metadata may stop once its four values are
 * known, check_gguf_header walks every entry and tensor description, and walk_gguf_header also
 * works out where the tensor data ends and which format rule is broken. Sparse files take the
 * place of headers of 64 MiB and more. The last test covers the order of the model family rules.
 */
#include "llm/gguf_meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm::gguf_meta {
namespace {

namespace g = testing::gguf;
using testing::TempDir;

constexpr std::uint64_t MiB = 1024 * 1024;

GgufResult<GgufMetadata> read_memory(const std::string& bytes) {
  auto reader = GgufReader::over({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return read_gguf_metadata(reader);
}

// Reads the bytes from memory and from a file; both readers must agree.
GgufResult<GgufMetadata> read_both(const std::string& bytes) {
  TempDir dir;
  const auto path = dir.path() / "m.gguf";
  testing::write_file(path, bytes);
  auto from_file = read_gguf_metadata(path);
  auto from_memory = read_memory(bytes);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_EQ(from_file, from_memory);
  return from_file;
}

// Writes `bytes` with a hole of `hole` zero bytes inserted at offset `at`, without storing the zeros.
void write_sparse(const std::filesystem::path& path, const std::string& bytes, std::size_t at, std::uint64_t hole) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), at), static_cast<ssize_t>(at));
  // Moving past the end leaves a gap that reads as zeros. The file has not grown yet; the next
  // write or the ftruncate makes the gap part of it.
  ASSERT_GE(::lseek(fd, static_cast<off_t>(hole), SEEK_CUR), 0);
  ASSERT_EQ(::write(fd, bytes.data() + at, bytes.size() - at), static_cast<ssize_t>(bytes.size() - at));
  // For a hole at the very end the second write has 0 bytes to store, so without this call the
  // file would stay as short as its first part, 50 bytes in the case of last.gguf.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size() + hole)), 0);  // a hole at the very end too
  ::close(fd);
}

// Appends the four values behind whatever the caller has written. The reader can stop after the
// fourth, so entries under test go in front if they are to be walked, and behind if they are to be
// left unread.
g::Writer kept_four(g::Writer w = g::Writer()) {
  w.kv("general.architecture", g::str("llama"))
      .kv("general.name", g::str("Test Model"))
      .kv("tokenizer.chat_template", g::str("{{ messages }}"))
      .kv("general.parameter_count", g::u64(8'030'261'248));
  return w;
}

const GgufMetadata kKeptFour{"llama", "Test Model", "{{ messages }}", 8'030'261'248};

std::string error_text(const GgufResult<GgufMetadata>& r) { return r ? "ok" : r.error().text(); }

TEST(GgufHeader, VersionsOneToThreeReadAlikeOthersAreRefused) {
  for (std::uint32_t v : {1u, 2u, 3u}) {
    auto r = read_both(kept_four(g::Writer(v)).bytes());
    ASSERT_TRUE(r) << "version " << v << ": " << error_text(r);
    EXPECT_EQ(*r, kKeptFour);
  }
  EXPECT_EQ(error_text(read_both(kept_four(g::Writer(0)).bytes())), "unsupported gguf version 0");
  EXPECT_EQ(error_text(read_both(kept_four(g::Writer(4)).bytes())), "unsupported gguf version 4");
  auto huge = read_both(g::Writer(0xFFFFFFFF).bytes());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), GgufReadError::unsupported_version(0xFFFFFFFF));
  EXPECT_EQ(huge.error().code(), "unsupported_version");
}

// A file cut inside its header says where it ends, for the model list's reason.
TEST(GgufHeader, MagicAndShortFiles) {
  EXPECT_EQ(error_text(read_both("")), "the file is empty");
  EXPECT_EQ(error_text(read_both("G")), "the header ends after 1 byte");
  EXPECT_EQ(error_text(read_both("GGU")), "the header ends after 3 bytes");
  // The wrong magic is what gets reported, although the bytes also end before a full header of 24.
  EXPECT_EQ(error_text(read_both("GGML\x03\0\0\0")), "not a gguf file");
  EXPECT_EQ(error_text(read_both(g::Writer().magic("ggu\xF0").bytes())), "not a gguf file");
  const std::string full = kept_four().bytes();
  // Cuts on and between the field ends of the 24 fixed bytes: magic to 4, version to 8, the counts
  // to 16 and 24. The error names the file's length, not the start of the field: a cut at 14 falls
  // in the count that begins at 8 and reports 14.
  for (std::size_t cut : {4u, 8u, 12u, 14u, 16u, 20u, 23u}) {
    const auto r = read_both(full.substr(0, cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error(), GgufReadError::ends_early(cut));
    EXPECT_EQ(r.error().text(), "the header ends after " + std::to_string(cut) + " bytes");
  }
}

// What stands at the path, where the reader can tell: nothing there, a folder, a FIFO (never waited on).
TEST(GgufHeader, OpenFailuresSayWhatWasFound) {
  TempDir dir;
  const auto missing = read_gguf_metadata(dir.path() / "missing.gguf");
  EXPECT_EQ(missing.error(), GgufReadError::cannot_open(ENOENT));
  EXPECT_EQ(missing.error().text(), "the file cannot be opened (No such file or directory)");
  EXPECT_EQ(missing.error().code(), "io");
  EXPECT_EQ(read_gguf_metadata(dir.path()).error(), GgufReadError::not_a_file());
  const auto fifo = dir.path() / "pipe.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing writes to this FIFO, so a plain blocking open would wait here for ever instead of
  // failing the test.
  const auto from_fifo = walk_gguf_header(fifo);
  EXPECT_EQ(from_fifo.error(), GgufReadError::not_a_file());
  EXPECT_EQ(from_fifo.error().text(), "not a regular file");
}

TEST(GgufHeader, ZeroEntriesGiveEmptyRecord) {
  auto r = read_both(g::Writer().bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, GgufMetadata{});
}

TEST(GgufHeader, EveryValueTypeIsSkippedByItsSize) {
  g::Writer w;
  // Each skipped value must use up exactly its own size. One byte too many or too few and the next
  // key's length is read from the wrong place, so the four values at the end would not come out
  // right.
  w.kv("a.u8", g::u8(200)).kv("a.i8", g::i8(-3)).kv("a.u16", g::u16(65535)).kv("a.i16", g::i16(-2))
      .kv("a.u32", g::u32(7)).kv("a.i32", g::i32(-7)).kv("a.f32", g::f32(1.5f)).kv("a.bool", g::boolean(true))
      .kv("a.str", g::str("hello")).kv("a.u64", g::u64(1)).kv("a.i64", g::i64(-1)).kv("a.f64", g::f64(2.5))
      .kv("a.arr.u8", g::array(g::U8, {g::u8(1), g::u8(2), g::u8(3)}))
      .kv("a.arr.i16", g::array(g::I16, {g::i16(1)}))
      .kv("a.arr.f32", g::array(g::F32, {g::f32(1), g::f32(2)}))
      .kv("a.arr.bool", g::array(g::BOOL, {g::boolean(false)}))
      .kv("a.arr.f64", g::array(g::F64, {g::f64(1), g::f64(2), g::f64(3)}))
      .kv("a.arr.str", g::string_array({"x", "", "zz"}))
      .kv("a.arr.empty", g::array(g::U32, {}))
      .kv("a.arr.nested", g::array(g::ARRAY, {g::array(g::U32, {g::u32(1), g::u32(2)}), g::string_array({"q"}),
                                               g::array(g::ARRAY, {g::array(g::I64, {g::i64(5)})})}));
  auto r = read_both(kept_four(std::move(w)).bytes());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, kKeptFour);
}

TEST(GgufHeader, ParameterCountByValueType) {
  struct Case {
    g::Value value;
    std::optional<std::uint64_t> expected;
  };
  // Unsigned types, i32 and i64 count, and a negative number becomes 0. The smaller signed types,
  // floats, bool, text and arrays are skipped without an error. 513 is 0x0201, so swapped bytes
  // would give 258.
  const Case cases[] = {
      {g::u8(7), 7},
      {g::u16(513), 513},
      {g::u32(4'000'000'000u), 4'000'000'000u},
      {g::u64(70'553'706'496), 70'553'706'496},
      {g::i32(12), 12},
      {g::i32(-5), 0},
      {g::i64(-5), 0},
      {g::i64(9'000'000'000), 9'000'000'000},
      {g::f32(7e9f), std::nullopt},
      {g::f64(7e9), std::nullopt},
      {g::i8(5), std::nullopt},
      {g::i16(5), std::nullopt},
      {g::boolean(true), std::nullopt},
      {g::str("7B"), std::nullopt},
      {g::array(g::U64, {g::u64(7)}), std::nullopt},
  };
  for (const auto& c : cases) {
    g::Writer w;
    w.kv("general.parameter_count", c.value).kv("general.name", g::str("after"));
    auto r = read_both(w.bytes());
    ASSERT_TRUE(r) << "type " << c.value.type << ": " << error_text(r);
    EXPECT_EQ(r->parameter_count, c.expected) << "type " << c.value.type;
    EXPECT_EQ(r->name, "after") << "type " << c.value.type;  // the value was consumed by its exact size
  }
}

TEST(GgufHeader, KeptTextKeysOfAnotherTypeAreSkipped) {
  g::Writer w;
  // A known key with another type is passed over by the size of what it holds, so the template
  // behind it is still found.
  w.kv("general.name", g::string_array({"a", "b"}))
      .kv("general.architecture", g::u32(3))
      .kv("tokenizer.chat_template", g::str("tpl"));
  auto r = read_both(w.bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, std::nullopt);
  EXPECT_EQ(r->architecture, std::nullopt);
  EXPECT_EQ(r->chat_template, "tpl");
}

TEST(GgufHeader, KeysAreExactAndLaterOccurrencesReplace) {
  g::Writer w;
  // Upper case and a trailing space make other keys. Of the two exact ones the later wins here,
  // while walk_gguf_header reports such a pair as DuplicateKey.
  w.kv("General.Name", g::str("wrong case"))
      .kv("general.name", g::str("first"))
      .kv("general.name ", g::str("trailing space"))
      .kv("general.name", g::str("second"));
  auto r = read_both(w.bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "second");
}

TEST(GgufHeader, ReadingStopsOnceFourValuesAreKnown) {
  g::Writer w = kept_four();
  // Type 99 is unknown, and 50 entries are promised where 5 exist. Either would fail the read if
  // it went past the fourth value.
  w.kv("damaged", g::scalar(99, 0)).kv_count(50);
  auto r = read_both(w.bytes());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, kKeptFour);
}

TEST(GgufHeader, StringCapsComeBeforeTheBytesLeft) {
  // Length fields only: the cap is judged before anything is read or skipped.
  g::Writer kept;
  // The file ends right after the length, so a check of the bytes left would give ends_early.
  // Malformed shows that the cap was judged first.
  kept.kv("tokenizer.chat_template", g::str_with_length("", kMaxKeptString + 1));
  EXPECT_EQ(error_text(read_both(kept.bytes())), "malformed metadata");

  g::Writer key;
  key.kv_key_length("k", kMaxKeptString + 1, g::u8(0));
  EXPECT_EQ(error_text(read_both(key.bytes())), "malformed metadata");

  g::Writer skipped;
  skipped.kv("other", g::str_with_length("", kMaxSkippedString + 1));
  EXPECT_EQ(error_text(read_both(skipped.bytes())), "malformed metadata");

  g::Writer in_array;
  // The eight bytes are a length, low byte first: 0x04000001, which is 64 MiB + 1. Strings inside
  // an array are held to the cap for skipped ones too.
  in_array.kv("tokens", g::raw_array(g::STRING, 1, std::string("\x01\0\0\x04\0\0\0\0", 8)));
  EXPECT_EQ(error_text(read_both(in_array.bytes())), "malformed metadata");

  // Within the caps, a length past the end of the file is truncation.
  g::Writer short_kept;
  short_kept.kv("general.name", g::str_with_length("abc", 100));
  EXPECT_EQ(read_both(short_kept.bytes()).error(), GgufReadError::ends_early(short_kept.bytes().size()));
  g::Writer short_skipped;
  short_skipped.kv("other", g::str_with_length("abc", kMaxSkippedString));
  EXPECT_EQ(read_both(short_skipped.bytes()).error(), GgufReadError::ends_early(short_skipped.bytes().size()));
  g::Writer short_key;
  short_key.kv_key_length("k", 1000, g::u8(0));
  EXPECT_EQ(read_both(short_key.bytes()).error(), GgufReadError::ends_early(short_key.bytes().size()));
}

TEST(GgufHeader, KeptStringOfExactlyTwoMebibytes) {
  std::string tpl(kMaxKeptString, 'a');
  g::Writer w;
  w.kv("tokenizer.chat_template", g::str(tpl)).kv("general.name", g::str("n"));
  auto r = read_both(w.bytes());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->chat_template, tpl);
  EXPECT_EQ(r->name, "n");
}

TEST(GgufHeader, SkippedStringOfSixtyFourMebibytesAndTheSectionCap) {
  TempDir dir;
  // The filler's bytes are a hole in a sparse file: the reader moves over them without reading.
  const std::size_t filler_data_at = 24 + 8 + 6 + 4 + 8;

  g::Writer last;
  // The filler's text begins at byte 50. With 26 bytes of key, type and length in front of it, the
  // section ends 26 bytes past its cap, but no entry follows and the read succeeds.
  last.kv("filler", g::str_with_length("", kMaxSkippedString));
  write_sparse(dir.path() / "last.gguf", last.bytes(), filler_data_at, kMaxSkippedString);
  auto fine = read_gguf_metadata(dir.path() / "last.gguf");
  ASSERT_TRUE(fine) << error_text(fine);
  EXPECT_EQ(*fine, GgufMetadata{});

  g::Writer more;
  // The same filler with one more entry. The section is already too long when that entry is due,
  // so the read fails.
  more.kv("filler", g::str_with_length("", kMaxSkippedString)).kv("general.name", g::str("late"));
  write_sparse(dir.path() / "more.gguf", more.bytes(), filler_data_at, kMaxSkippedString);
  auto capped = read_gguf_metadata(dir.path() / "more.gguf");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), GgufReadError::metadata_too_large());
  EXPECT_EQ(capped.error().text(), "metadata block exceeds 67108864 byte cap");

  // Just under the cap, the next key is still read.
  g::Writer under;
  // The filler entry now takes 26 + fits bytes, exactly kMaxSection. A section that has reached
  // the cap but not passed it lets the next entry be read, though that entry itself lies beyond.
  const std::uint64_t fits = kMaxSection - (8 + 6 + 4 + 8);
  under.kv("filler", g::str_with_length("", fits)).kv("general.name", g::str("in time"));
  write_sparse(dir.path() / "under.gguf", under.bytes(), filler_data_at, fits);
  auto read = read_gguf_metadata(dir.path() / "under.gguf");
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->name, "in time");
}

TEST(GgufHeader, LongStringArrayWalkStopsAtTheSectionCap) {
  // A string array that runs past the section cap is stopped inside the walk, not after it.
  TempDir dir;
  const std::uint64_t elements = 9;
  // Eight elements already hold 64 MiB of text and their lengths come on top, so the cap is passed
  // before the ninth is done. Each one alone is well under the cap for a skipped string.
  const std::uint64_t each = 8 * MiB;
  g::Writer w;
  w.kv("tokens", g::raw_array(g::STRING, elements));
  std::string bytes = w.bytes();
  const auto path = dir.path() / "walk.gguf";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  for (std::uint64_t i = 0; i < elements; ++i) {
    std::string len(8, '\0');
    for (int b = 0; b < 8; ++b) len[b] = static_cast<char>((each >> (8 * b)) & 0xFF);
    ASSERT_EQ(::write(fd, len.data(), 8), 8);
    ASSERT_GE(::lseek(fd, static_cast<off_t>(each), SEEK_CUR), 0);
  }
  // Seeking does not lengthen a file; these bytes put the last hole inside it.
  ASSERT_EQ(::write(fd, "end", 3), 3);
  ::close(fd);
  auto r = read_gguf_metadata(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GgufReadError::metadata_too_large());
}

TEST(GgufHeader, UnknownTypesAndBadUtf8AreMalformed) {
  g::Writer unknown;
  // Types end at 12, so 13 is the first without a known size, and without a size the next key
  // cannot be found.
  unknown.kv("x", g::scalar(13, 0));
  EXPECT_EQ(error_text(read_both(unknown.bytes())), "malformed metadata");

  g::Writer unknown_elem;
  unknown_elem.kv("x", g::raw_array(13, 1, "\0"));
  EXPECT_EQ(error_text(read_both(unknown_elem.bytes())), "malformed metadata");

  // An empty array of an unknown type has nothing to misread.
  g::Writer empty_unknown;
  empty_unknown.kv("x", g::raw_array(200, 0)).kv("general.name", g::str("ok"));
  auto r = read_both(empty_unknown.bytes());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->name, "ok");

  g::Writer bad_value;
  // 0xC3 opens a two-byte character and the text ends there.
  bad_value.kv("general.name", g::str("caf\xC3"));
  EXPECT_EQ(error_text(read_both(bad_value.bytes())), "malformed metadata");
  g::Writer bad_key;
  bad_key.kv("general.\xFFname", g::str("x"));
  EXPECT_EQ(error_text(read_both(bad_key.bytes())), "malformed metadata");
  g::Writer surrogate;
  // These bytes would decode to U+D800, a surrogate half, which UTF-8 does not allow.
  surrogate.kv("general.name", g::str("\xED\xA0\x80"));
  EXPECT_EQ(error_text(read_both(surrogate.bytes())), "malformed metadata");

  // A skipped value is not decoded.
  g::Writer bad_skipped;
  bad_skipped.kv("other", g::str("\xFF\xFE")).kv("general.name", g::str("fine"));
  auto skipped = read_both(bad_skipped.bytes());
  ASSERT_TRUE(skipped) << error_text(skipped);
  EXPECT_EQ(skipped->name, "fine");
}

TEST(GgufHeader, AbsurdCountsFailAtOnce) {
  struct Case {
    const char* what;
    g::Value value;
  };
  // A count has to be held against the bytes left without a product that wraps: 2^62 elements of 4
  // bytes come to 0 in 64 bits, and 2^61 + 1 of 8 bytes come to 8, which would seem to fit.
  const Case cases[] = {
      {"u32 elements beyond the file", g::raw_array(g::U32, 1ull << 62, std::string(64, '\0'))},
      {"count times size overflows", g::raw_array(g::F64, (1ull << 61) + 1)},
      {"largest count of bytes", g::raw_array(g::U8, ~0ull, "abc")},
      {"strings beyond the file", g::raw_array(g::STRING, 1ull << 40, std::string(8, '\0'))},
      {"arrays beyond the file", g::raw_array(g::ARRAY, 1ull << 40, std::string(24, '\0'))},
      {"one element too many", g::raw_array(g::U16, 5, std::string(8, '\0'))},
  };
  for (const auto& c : cases) {
    g::Writer w;
    // In the last case five u16 values need 10 bytes and have 8, so two are taken from the next
    // key's length. That length is then read from six zeros, "g" and "e", which makes it far too
    // long, and the key is refused.
    w.kv("x", c.value).kv("general.name", g::str("never"));
    EXPECT_EQ(error_text(read_both(w.bytes())), "malformed metadata") << c.what;
  }
  // A key/value count far beyond the entries present ends at the end of the file.
  g::Writer many;
  // read_gguf_metadata does not weigh the entry count beforehand and so fails at the end of the
  // bytes. check_gguf_header refuses a count like this as malformed.
  many.kv("general.name", g::str("one")).kv_count(~0ull);
  EXPECT_EQ(read_both(many.bytes()).error(), GgufReadError::ends_early(many.bytes().size()));
}

TEST(GgufHeader, ArrayNestingIsBounded) {
  // `depth` arrays, each holding the next, the innermost one u8.
  auto nested = [](unsigned depth) {
    std::string inner;
    // Each 12-byte piece is an array header: type 9, an array, and a count of 1. The outermost
    // array comes from raw_array and the innermost from the line after the loop, so the loop adds
    // depth - 2; for a depth of 3 it runs once.
    for (unsigned i = 2; i < depth; ++i) inner += std::string("\x09\0\0\0\x01\0\0\0\0\0\0\0", 12);
    // The length 13 is given because the literal holds zeros, at which the string would otherwise
    // end: 4 bytes of type, 8 of count, 1 of value.
    inner += std::string("\0\0\0\0\x01\0\0\0\0\0\0\0\x07", 13);
    g::Writer w;
    w.kv("deep", g::raw_array(depth > 1 ? g::ARRAY : g::U8, 1, depth > 1 ? inner : "\x07"))
        .kv("general.name", g::str("after"));
    return w.bytes();
  };
  auto ok = read_both(nested(kMaxArrayDepth));
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->name, "after");
  EXPECT_EQ(error_text(read_both(nested(kMaxArrayDepth + 1))), "malformed metadata");
  // A reader that followed each level by recursion to the bottom could run out of stack here; the
  // limit has to stop it on the way down.
  EXPECT_EQ(error_text(read_both(nested(100'000))), "malformed metadata");
}

TEST(GgufHeader, EveryTruncationFailsCleanly) {
  g::Writer w;
  // general.parameter_count is last, so the fourth value is complete only with the final byte and
  // any shorter piece has to fail.
  w.kv("a.u8", g::u8(1)).kv("a.f64", g::f64(1)).kv("a.str", g::str("text"))
      .kv("a.tokens", g::string_array({"one", "two", "three"}))
      .kv("a.nested", g::array(g::ARRAY, {g::array(g::I32, {g::i32(1), g::i32(2)})}))
      .kv("general.architecture", g::str("qwen2")).kv("general.name", g::str("Qwen"))
      .kv("tokenizer.chat_template", g::str("<|im_start|>")).kv("general.parameter_count", g::u64(7));
  const std::string full = w.bytes();
  const auto boundaries = w.boundaries();
  ASSERT_TRUE(read_both(full));

  TempDir dir;
  const auto path = dir.path() / "cut.gguf";
  for (std::size_t cut : boundaries) {
    if (cut >= full.size()) continue;
    testing::write_file(path, full.substr(0, cut));
    auto r = read_gguf_metadata(path);
    ASSERT_FALSE(r) << "cut at " << cut;
    // Cut after an array's count, its elements cannot fit: malformed. Anywhere else: truncation.
    EXPECT_TRUE(r.error() == GgufReadError::ends_early(cut) || r.error() == GgufReadError::malformed()) << cut;
    EXPECT_EQ(r, read_memory(full.substr(0, cut))) << cut;
  }
  // Every byte, not only the field boundaries, from memory.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto r = read_memory(full.substr(0, cut));
    ASSERT_FALSE(r) << cut;
  }
  // A cut inside a scalar or a string payload is truncation.
  EXPECT_EQ(read_memory(full.substr(0, full.size() - 3)).error(), GgufReadError::ends_early(full.size() - 3));
  // The search is case-sensitive, so it passes over "qwen2" and finds the name; two bytes on is
  // the middle of its text.
  EXPECT_EQ(read_memory(full.substr(0, full.find("Qwen") + 2)).error(),
            GgufReadError::ends_early(full.find("Qwen") + 2));
}

TEST(GgufHeader, LargeVocabularyIsWalkedAcrossBufferRefills) {
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  tokens.reserve(262'144);
  merges.reserve(262'144);
  for (std::uint32_t i = 0; i < 262'144; ++i) {
    // With a length of 8 bytes in front, each token takes 12 to 17 bytes, so the edge of a buffer
    // can fall inside a length as well as inside a text.
    tokens.push_back("tok" + std::to_string(i));
    merges.push_back("t " + std::to_string(i));
  }
  const std::string tpl(300'000, 't');  // larger than one buffer refill
  g::Writer w;
  // Three of the four values stand behind the arrays, so the reader must cross all of them and
  // come out at the right byte. The two zero arrays are 1 MiB each, 262,144 times 4 bytes.
  w.kv("general.architecture", g::str("gemma3"))
      .kv("tokenizer.ggml.tokens", g::string_array(std::move(tokens)))
      .kv("tokenizer.ggml.scores", g::zero_array(g::F32, 262'144))
      .kv("tokenizer.ggml.token_type", g::zero_array(g::I32, 262'144))
      .kv("tokenizer.ggml.merges", g::string_array(std::move(merges)))
      .kv("tokenizer.chat_template", g::str(tpl))
      .kv("general.name", g::str("Big Vocab"))
      .kv("general.parameter_count", g::u64(4'000'000'000));
  auto r = read_both(w.bytes());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->architecture, "gemma3");
  EXPECT_EQ(r->chat_template, tpl);
  EXPECT_EQ(r->name, "Big Vocab");
  EXPECT_EQ(r->parameter_count, 4'000'000'000u);
}

TEST(GgufHeader, ValueReadersOnTheirOwn) {
  const std::string bytes("\x05\0\0\0" "\x02\0\0\0\0\0\0\0" "hi" "\x07\0\0\0", 18);
  // One reader is used throughout, and each call goes on where the last one stopped: 4 bytes, then
  // 8 + 2, then 4, which is the end at 18. The calls cannot change places.
  auto r = GgufReader::over({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_EQ(read_u32(r), 5u);
  EXPECT_EQ(read_gguf_string(r), "hi");
  EXPECT_EQ(*read_uint_value(r, 4), std::optional<std::uint64_t>(7));
  EXPECT_EQ(read_u64(r).error(), GgufReadError::ends_early(18));
  // No bytes are left, yet the answer is malformed: the type is judged before anything is skipped.
  EXPECT_EQ(skip_value(r, 13).error(), GgufReadError::malformed());
}

TEST(GgufHeader, ErrorTextsAndCodes) {
  EXPECT_EQ(GgufReadError::io().text(), "io error");
  EXPECT_EQ(GgufReadError::ends_early(14).code(), "ends_early");
  EXPECT_EQ(GgufReadError::not_a_file().code(), "not_a_file");
  EXPECT_EQ(GgufReadError::not_gguf().text(), "not a gguf file");
  EXPECT_EQ(GgufReadError::unsupported_version(7).text(), "unsupported gguf version 7");
  EXPECT_EQ(GgufReadError::metadata_too_large().text(), "metadata block exceeds 67108864 byte cap");
  EXPECT_EQ(GgufReadError::malformed().text(), "malformed metadata");
  EXPECT_EQ(GgufReadError::malformed().code(), "malformed");
  EXPECT_EQ(GgufReadError::not_gguf().code(), "not_gguf");
}

GgufResult<void> check_memory(const std::string& bytes) {
  auto reader = GgufReader::over({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return check_gguf_header(reader);
}

// The whole header or nothing: what the window calls a readable header.
TEST(GgufHeaderCheck, WalksEveryEntryAndTensorDescription) {
  constexpr std::uint64_t kHuge = 1ull << 62;
  // Gives a new writer each time, so what one case adds does not show up in the next.
  auto base = [] { return g::Writer().kv("general.architecture", g::str("llama")); };
  // The check refuses a count that the bytes cannot hold, so 2^62 entries are malformed and not
  // ends_early. The cut tensor loses 4 bytes of its 8-byte offset, the last field of a
  // description, and so ends early.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<GgufReadError> error;  // none: readable
  } cases[] = {
      {"plain", base().tensor("t", {2, 3}, 0, 0).bytes(), std::nullopt},
      {"no entries, no tensors", g::Writer().bytes(), std::nullopt},
      {"version 1", g::Writer(1).kv("a", g::u8(1)).bytes(), std::nullopt},
      {"four dimensions", base().tensor("t", {1, 2, 3, 4}).bytes(), std::nullopt},
      {"magic only", "GGUF", GgufReadError::ends_early(4)},
      {"other magic", "GGML" + base().bytes().substr(4), GgufReadError::not_gguf()},
      {"version 99", g::Writer(99).bytes(), GgufReadError::unsupported_version(99)},
      {"entry count beyond the bytes", base().kv_count(kHuge).bytes(), GgufReadError::malformed()},
      {"tensor count beyond the bytes", base().tensor_count(kHuge).bytes(), GgufReadError::malformed()},
      {"string of 8 GiB", base().kv("tokenizer.chat_template", g::str_with_length("x", 8ull << 30)).bytes(),
       GgufReadError::malformed()},
      {"unknown type after the four kept values",
       base().kv("general.name", g::str("n")).kv("tokenizer.chat_template", g::str("t"))
           .kv("general.parameter_count", g::u64(1)).kv("later", g::scalar(99, 0)).bytes(),
       GgufReadError::malformed()},
      {"five dimensions", base().tensor("t", {1, 1, 1, 1, 1}).bytes(), GgufReadError::malformed()},
      {"tensor cut short", base().tensor("t", {2, 3}).bytes().substr(0, base().tensor("t", {2, 3}).bytes().size() - 4),
       GgufReadError::ends_early(base().tensor("t", {2, 3}).bytes().size() - 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = check_memory(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error);
  }
  // The metadata reader stops once it has its four values; the check does not.
  const auto stops_early = base().kv("general.name", g::str("n")).kv("tokenizer.chat_template", g::str("t"))
                               .kv("general.parameter_count", g::u64(1)).kv("later", g::scalar(99, 0)).bytes();
  // The same bytes pass here and fail below, as type 99 stands behind the fourth value.
  EXPECT_TRUE(read_memory(stops_early));
  TempDir dir;
  testing::write_file(dir.path() / "m.gguf", stops_early);
  EXPECT_EQ(check_gguf_header(dir.path() / "m.gguf").error(), GgufReadError::malformed());
  EXPECT_EQ(check_gguf_header(dir.path() / "missing.gguf").error(), GgufReadError::cannot_open(ENOENT));
}

// Where the tensor data must end, from the header alone: a file that stops before it is cut short, one that
// reaches it is whole; what the reader cannot size gives no verdict, never "cut short". A header that breaks
// one of the format's rules says which, and gives no verdict either; a type the reader does not know breaks
// none.
TEST(GgufTensorExtent, DataEndsAtTheAlignedHeaderPlusTheFurthestTensor) {
  // 64x2 F32 (512 bytes) at 0, then 256 Q4_K (one block, 144 bytes) at 512: the data is 656 bytes.
  auto model = [](std::optional<g::Value> alignment = std::nullopt, std::uint32_t version = 3) {
    // The alignment entry is written only on request; without it 32 applies.
    g::Writer w(version);
    w.kv("general.architecture", g::str("llama"));
    if (alignment) w.kv("general.alignment", *alignment);
    return w.tensor("a", {64, 2}, 0, 0).tensor("b", {256}, 12, 512);
  };
  // Rounds up to a multiple of a: for 100 and 32, 131 / 32 gives 4, so the result is 128.
  auto align = [](std::size_t n, std::size_t a) { return (n + a - 1) / a * a; };
  const std::string header = model().bytes();
  const std::uint64_t whole = align(header.size(), 32) + 656;
  const std::string header64 = model(g::u32(64)).bytes();
  const std::uint64_t whole64 = align(header64.size(), 64) + 656;
  // Zeros will do as tensor data, since the extent comes from the descriptions. A smaller size
  // cuts: whole - 300 still keeps the full header, as the data is 656 bytes long.
  auto sized = [](std::string bytes, std::uint64_t size) {
    bytes.resize(size, '\0');
    return bytes;
  };
  auto one = [](std::vector<std::uint64_t> dims, std::uint32_t type = 0, std::uint64_t offset = 0) {
    return g::Writer().kv("general.architecture", g::str("llama")).tensor("t", std::move(dims), type, offset).bytes();
  };
  constexpr std::uint64_t k63 = 1ull << 63;
  using R = HeaderRule;

  // Limits are tried from both sides. Dimensions of 2^32 and 2^31 multiply to 2^63 elements, one
  // too many. Two of 2^31 give 2^62, which is allowed, but at 4 bytes each the size is 2^64 and
  // overflows. An offset of 2^64 - 32 is a multiple of 32, so it passes the alignment rule and
  // fails once the tensor's 256 bytes are added.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> data_end;  // none: no verdict
    bool cut_short;
    // A broken rule comes with an extent, not as an error. The offset and element count rules do
    // not need the size of the type, so they apply to the unknown type 99 too. Where two rules are
    // broken, the one from the key/value section is named: alignment 3 before the second tensor
    // "a".
    std::optional<HeaderRule> broken = std::nullopt;
  } cases[] = {
      {"exactly whole", sized(header, whole), whole, false},
      {"longer than its data", sized(header, whole + 100), whole, false},
      {"one byte short", sized(header, whole - 1), whole, true},
      {"cut inside the tensor data", sized(header, whole - 300), whole, true},
      {"cut at the end of the header", header, whole, true},
      {"alignment 64, whole", sized(header64, whole64), whole64, false},
      {"alignment 64, at 32's end", sized(header64, align(header64.size(), 32) + 656), whole64,
       align(header64.size(), 32) != align(header64.size(), 64)},
      {"unknown tensor type", g::Writer().tensor("a", {16}, 99, 0).bytes(), std::nullopt, false},
      {"withdrawn tensor type", g::Writer().tensor("a", {32}, 4, 0).bytes(), std::nullopt, false},
      {"row not whole blocks", g::Writer().tensor("a", {100}, 12, 0).bytes(), std::nullopt, false},
      {"product just below 2^63, type unknown", one({1ull << 31, 1ull << 31, 1}, 99), std::nullopt, false},
      {"a zero dimension beside a huge one", one({1ull << 62, 0, 1ull << 62}), one({1ull << 62, 0, 1ull << 62}).size(),
       false},
      {"version 1", model(std::nullopt, 1).bytes(), std::nullopt, false},
      {"version 1 with alignment 3", model(g::u32(3), 1).bytes(), std::nullopt, false},
      // The format's rules.
      {"alignment as u64", model(g::u64(32)).bytes(), std::nullopt, false, R::AlignmentNotU32},
      {"alignment 2^63 as u64", model(g::u64(k63)).bytes(), std::nullopt, false, R::AlignmentNotU32},
      {"alignment as i32", model(g::i32(32)).bytes(), std::nullopt, false, R::AlignmentNotU32},
      {"alignment 0", model(g::u32(0)).bytes(), std::nullopt, false, R::AlignmentNotPowerOfTwo},
      {"alignment 3", model(g::u32(3)).bytes(), std::nullopt, false, R::AlignmentNotPowerOfTwo},
      {"alignment 48", model(g::u32(48)).bytes(), std::nullopt, false, R::AlignmentNotPowerOfTwo},
      {"offset not a multiple of 32", one({64}, 0, 100), std::nullopt, false, R::OffsetNotAligned},
      {"offset a multiple of 32, not of 64",
       g::Writer().kv("general.alignment", g::u32(64)).tensor("t", {64}, 0, 32).bytes(), std::nullopt, false,
       R::OffsetNotAligned},
      {"unaligned offset, type unknown", one({16}, 99, 7), std::nullopt, false, R::OffsetNotAligned},
      {"dimension 2^63", one({k63}), std::nullopt, false, R::DimensionTooLarge},
      {"dimension 2^64-1 beside a zero", one({~0ull, 0}), std::nullopt, false, R::DimensionTooLarge},
      {"product 2^63", one({1ull << 32, 1ull << 31}), std::nullopt, false, R::ElementsOverflow},
      {"product past 64 bits", one({1ull << 40, 1ull << 40}), std::nullopt, false, R::ElementsOverflow},
      {"product past 2^63, type unknown", one({1ull << 40, 1ull << 40}, 99), std::nullopt, false,
       R::ElementsOverflow},
      {"size past 64 bits", one({1ull << 31, 1ull << 31}), std::nullopt, false, R::SizeOverflow},
      {"offset plus size past 64 bits", one({64}, 0, ~0ull - 31), std::nullopt, false, R::SizeOverflow},
      {"two tensors of one name", g::Writer().tensor("w", {32}, 0, 0).tensor("w", {32}, 0, 128).bytes(),
       std::nullopt, false, R::DuplicateTensor},
      {"two keys of one name",
       g::Writer().kv("general.name", g::str("a")).kv("general.name", g::str("b")).tensor("w", {32}).bytes(),
       std::nullopt, false, R::DuplicateKey},
      {"two alignments", model(g::u32(32)).kv("general.alignment", g::u32(32)).bytes(), std::nullopt, false,
       R::DuplicateKey},
      {"the key/value section's rule first",
       model(g::u32(3)).tensor("a", {64}, 0, 0).bytes(), std::nullopt, false, R::AlignmentNotPowerOfTwo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = GgufReader::over({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
    auto extent = walk_gguf_header(reader);
    ASSERT_TRUE(extent) << extent.error().text();
    EXPECT_EQ(extent->data_end, c.data_end);
    EXPECT_EQ(extent->file_size, c.bytes.size());
    EXPECT_EQ(extent->cut_short(), c.cut_short);
    // Version 1 gives no end of data and no broken rule, even with an alignment of 3.
    EXPECT_EQ(extent->broken, c.broken);
  }

  // No tensor holding a byte: the data ends with the header, padding or not.
  for (const auto& bytes : {g::Writer().kv("a", g::u8(1)).bytes(), g::Writer().tensor("empty", {0, 8}, 0, 0).bytes()}) {
    auto reader = GgufReader::over({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    auto extent = walk_gguf_header(reader);
    ASSERT_TRUE(extent);
    // The header's length is not rounded up to 32 here: a file without tensor data need not carry
    // padding after its header.
    EXPECT_EQ(extent->data_end, bytes.size());
    EXPECT_FALSE(extent->cut_short());
  }

  // From a file the same, and the header's own errors stay errors.
  TempDir dir;
  testing::write_file(dir.path() / "cut.gguf", sized(header, whole - 300));
  auto from_file = walk_gguf_header(dir.path() / "cut.gguf");
  ASSERT_TRUE(from_file);
  EXPECT_TRUE(from_file->cut_short());
  testing::write_file(dir.path() / "v99.gguf", g::Writer(99).bytes());
  EXPECT_EQ(walk_gguf_header(dir.path() / "v99.gguf").error(), GgufReadError::unsupported_version(99));
}

// A name outweighs the architecture, as "Mistral-7B" does "qwen2". The template decides where both
// are empty, while "llama" with "<tool_call>" stays Llama. Hermes comes before the other names, so
// "Qwen-Hermes" is Hermes.
TEST(ModelFamilyDetection, RulesInOrder) {
  struct Case {
    const char* arch;
    const char* name;
    const char* tpl;
    ModelFamily expected;
  };
  // Matching ignores case and finds parts of words, so "Delphi" counts as Phi. "Devstral" is known
  // in a name but not as an architecture.
  const Case cases[] = {
      {"llama", "Hermes-3-Llama-3.1-8B", "", ModelFamily::Hermes},
      {"llama", "Nous-Capybara", "", ModelFamily::Hermes},
      {"llama", "", "", ModelFamily::Llama},
      {"qwen2", "", "", ModelFamily::Qwen},
      {"", "", "{{ '<tool_call>' }}", ModelFamily::Hermes},
      {"", "", "{{ '<TOOL_CALL>' }}", ModelFamily::Hermes},
      {"", "", "", ModelFamily::Unknown},
      {"", "Delphi", "", ModelFamily::Phi},
      {"qwen2", "Mistral-7B", "", ModelFamily::Mistral},
      {"llama", "Devstral-Small", "", ModelFamily::Mistral},
      {"devstral", "", "", ModelFamily::Unknown},
      {"LLAMA", "", "", ModelFamily::Llama},
      {"llama", "Qwen-Hermes", "", ModelFamily::Hermes},
      {"gemma3", "", "", ModelFamily::Gemma},
      {"phi3", "", "", ModelFamily::Phi},
      {"deepseek2", "", "", ModelFamily::DeepSeek},
      {"mixtral", "", "", ModelFamily::Mistral},
      {"llama", "DeepSeek-R1-Distill", "", ModelFamily::DeepSeek},
      {"llama", "", "<tool_call>", ModelFamily::Llama},
      {"gpt2", "", "", ModelFamily::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_family(c.arch, c.name, c.tpl), c.expected) << c.arch << " / " << c.name << " / " << c.tpl;
}

}  // namespace
}  // namespace quorva::llm::gguf_meta
