// Random damage to GGUF headers and file heads: every reader must give a value or a clean error. This file
// also builds with AddressSanitizer and UndefinedBehaviorSanitizer (tests/llm/area.cmake), where any
// out-of-bounds read, overflow or leak fails the run.

#include <random>

#include <gtest/gtest.h>

#include "llm/gguf_meta.hpp"
#include "llm/metadata.hpp"
#include "llm/metadata/capabilities.hpp"
#include "llm/metadata/gguf_sniff.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm {
namespace {

namespace g = testing::gguf;
using metadata::gguf_sniff::HeadView;
using metadata::gguf_sniff::kHeadBytes;

// The entry ".context_length" is a suffix that can stand behind any architecture name.
// "general.file_type" leads to a number, so a string is asked for where none was written.
constexpr const char* kSniffKeys[] = {"general.architecture", "general.name", "general.size_label",
                                      "general.file_type", ".context_length", "GGUF"};

HeadView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The fourth value the metadata reader keeps, general.parameter_count, is the last entry, so the
// reader cannot stop before it has walked the scalars, arrays and three-deep nesting in front of
// it. The tensor descriptions behind it are there for the header walk.
std::string base_header() {
  g::Writer w;
  w.kv("general.architecture", g::str("gemma3"))
      .kv("general.name", g::str("Gemma-3-4B-it"))
      .kv("general.size_label", g::str("4B"))
      .kv("general.file_type", g::u32(15))
      .kv("gemma3.context_length", g::u32(131072))
      .kv("gemma3.block_count", g::u32(34))
      .kv("gemma3.attention.head_count", g::u32(8))
      .kv("gemma3.attention.head_count_kv", g::u32(4))
      .kv("gemma3.embedding_length", g::u32(2560))
      .kv("gemma3.vision.block_count", g::u32(27))
      .kv("a.i8", g::i8(-1)).kv("a.i16", g::i16(-1)).kv("a.f32", g::f32(0.5f)).kv("a.bool", g::boolean(true))
      .kv("a.i64", g::i64(-9)).kv("a.f64", g::f64(1e300))
      .kv("tokenizer.ggml.tokens", g::string_array({"<pad>", "<eos>", "<bos>", "hello", "world", ""}))
      .kv("tokenizer.ggml.scores", g::array(g::F32, {g::f32(0), g::f32(-1), g::f32(-2)}))
      .kv("a.nested", g::array(g::ARRAY, {g::array(g::U16, {g::u16(1)}), g::string_array({"x"}),
                                          g::array(g::ARRAY, {g::array(g::U8, {g::u8(9)})})}))
      .kv("tokenizer.chat_template", g::str("<start_of_turn>user\n{{ m }}<end_of_turn><|channel>thought"))
      .kv("general.parameter_count", g::u64(4'300'000'000))
      .tensor("token_embd.weight", {2560, 262144}, 1, 0)
      .tensor("v.blk.0.attn_q.weight", {1152, 1152}, 1, 4096)
      .tensor("v.patch_embd.weight", {14, 14, 3, 1152}, 1, 8192);
  return w.bytes();
}

// One seed gives one fixed sequence of damage, so a failure comes back on the next run. How the
// distribution maps its numbers is left to the standard library, so another library may damage
// differently.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. With n of 0 the subtraction would wrap round to the largest size, hence the
  // early 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Damage concentrated in [from, bytes.size()).
  void mutate(std::string& bytes, std::size_t from = 0) {
    const int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds && !bytes.empty(); ++r) {
      // An earlier round may have cut the bytes shorter than the start. After a cut to exactly 24
      // bytes, a start of 24 becomes 23, so the last byte of the fixed header can then be hit.
      from = std::min(from, bytes.size() - 1);
      const std::size_t span = bytes.size() - from;
      const std::size_t at = from + below(span);
      switch (below(7)) {
        case 0:  // flip one bit
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
          break;
        case 1:  // a random byte
          bytes[at] = static_cast<char>(below(256));
          break;
        case 2: {  // an extreme 64-bit value, as a length or a count would be
          // Values where sums and products go wrong: 2^62 times 4 wraps to 0, and so does 2^64 - 8
          // plus 8. The last two are 64 MiB, the longest skipped string, and one byte more.
          static constexpr std::uint64_t kExtremes[] = {0, 1, 0xFF, 0xFFFFFFFF, 0x100000000ull, 1ull << 62,
                                                        ~0ull, ~0ull - 7, 64ull << 20, (64ull << 20) + 1};
          std::uint64_t v = kExtremes[below(std::size(kExtremes))];
          // Low byte first, as GGUF stores numbers. Near the end the value is cut off, so this
          // case does not lengthen the bytes.
          for (int i = 0; i < 8 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
          break;
        }
        case 3:  // a type code, valid or not
          // GGUF value types run from 0 to 12, so 13 to 15 are unknown ones.
          bytes[at] = static_cast<char>(below(16));
          break;
        case 4:  // cut the end off
          bytes.resize(at);
          break;
        case 5: {  // repeat a piece
          const std::size_t len = below(std::min<std::size_t>(64, bytes.size() - at) + 1);
          bytes.insert(at, bytes.substr(at, len));
          break;
        }
        default:  // drop a piece
          bytes.erase(at, below(std::min<std::size_t>(32, bytes.size() - at) + 1));
          break;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

void check_reader(const std::string& bytes) {
  auto reader = gguf_meta::GgufReader::over(view(bytes));
  auto r = gguf_meta::read_gguf_metadata(reader);
  if (r) {
    for (const auto* text : {&r->architecture, &r->name, &r->chat_template}) {
      if (*text) {
        EXPECT_LE((*text)->size(), gguf_meta::kMaxKeptString);
      }
    }
  }
}

void check_head(const std::string& head_bytes) {
  const HeadView head = view(head_bytes);
  for (const char* key : kSniffKeys) {
    if (auto s = metadata::gguf_sniff::sniff_string_after_key(head, key)) {
      EXPECT_GE(s->size(), 3u);
      EXPECT_LE(s->size(), 256u);
    }
  }
  metadata::gguf_sniff::head_has_embedded_vision(head);
  // The walk of the same bytes keeps a name only within its bounds.
  auto reader = gguf_meta::GgufReader::over(head);
  std::optional<std::string> header_name;
  // A walk can succeed and still report a broken format rule, so both are checked before its name
  // is used.
  if (auto walked = gguf_meta::walk_gguf_header(reader); walked && !walked->broken) header_name = walked->name;
  if (header_name) {
    EXPECT_GE(header_name->size(), 1u);
    EXPECT_LE(header_name->size(), gguf_meta::kMaxModelName);
  }
  // A path with nothing behind it: only the head and its header speak.
  const auto m = metadata::parse_model_metadata("/nonexistent/quorva-fuzz-7B-Q4_K_M.gguf", std::nullopt,
                                                metadata::FileRead{std::optional<HeadView>(head), header_name});
  EXPECT_FALSE(m.name.empty());
  // The damaged field is 32 bits wide and may hold 0 or 4,294,967,295; either way the result must
  // stay within 1 to 1,048,576.
  EXPECT_GE(m.context_window, 1u);
  EXPECT_LE(m.context_window, 1'048'576u);
  EXPECT_LE(m.layer_count, 512u);
  EXPECT_FALSE(m.family.empty());
  EXPECT_FALSE(m.quantization.empty());
}

TEST(GgufFuzz, MutatedHeadersNeverCrashTheReaderOrTheSniffers) {
  const std::string base = base_header();
  auto intact = gguf_meta::GgufReader::over(view(base));
  ASSERT_TRUE(gguf_meta::read_gguf_metadata(intact));
  Mutator m(0x5eed'0001);
  for (int run = 0; run < 6000; ++run) {
    std::string bytes = base;
    // Every third run may hit the 24 fixed bytes: magic, version and the two counts. The others
    // begin behind them, as a wrong magic ends the reading before any entry is reached.
    m.mutate(bytes, run % 3 == 0 ? 0 : 24);
    check_reader(bytes);
    check_head(bytes);
  }
}

TEST(GgufFuzz, MutatedFilesThroughTheFileReader) {
  const std::string base = base_header();
  testing::TempDir dir;
  const auto path = dir.path() / "fuzz-gemma-3-4b-it.gguf";
  Mutator m(0x5eed'0002);
  for (int run = 0; run < 400; ++run) {
    std::string bytes = base;
    m.mutate(bytes, 24);
    testing::write_file(path, bytes);
    auto from_file = gguf_meta::read_gguf_metadata(path);
    auto reader = gguf_meta::GgufReader::over(view(bytes));
    EXPECT_EQ(from_file, gguf_meta::read_gguf_metadata(reader)) << run;
    metadata::parse_model_metadata(path, std::nullopt);
    metadata::gguf_sniff::detect_embedded_vision(path);
  }
}

// A head whose last bytes hold the keys: a filler string pushes them to the end of the 1 MiB window.
std::string head_with_keys_at_end(std::size_t keys_end_before_head_end) {
  g::Writer tail;
  tail.kv("general.architecture", g::str("qwen2"))
      .kv("general.name", g::str("QwQ-32B"))
      .kv("general.size_label", g::str("32B"))
      .kv("qwen2.context_length", g::u32(32768))
      .kv("general.file_type", g::u32(15))
      .kv("clip.vision.patch_size", g::u32(14));
  const std::string keys = tail.bytes().substr(24);  // entries only
  // Subtracts what stands around the filler text: the 24 fixed bytes and the filler entry's own
  // 26, made of a key length of 8, "filler" at 6, a type of 4 and a text length of 8. The argument
  // has to stay small, as the unsigned result would wrap.
  const std::size_t filler_len = kHeadBytes - keys_end_before_head_end - keys.size() - 24 - (8 + 6 + 4 + 8);
  g::Writer w;
  // Seven entries: the filler and the six in keys, which this writer has not counted.
  w.kv("filler", g::str(std::string(filler_len, '\x01'))).kv_count(7);
  std::string bytes = w.bytes() + keys;
  bytes.resize(std::min(bytes.size(), kHeadBytes));  // the head is what one read returns
  return bytes;
}

TEST(GgufFuzz, KeysInTheLastBytesOfTheHead) {
  // Every cut of the tail, from whole to the last keys half gone: values past the end are never read.
  const std::string whole = head_with_keys_at_end(0);
  ASSERT_EQ(whole.size(), kHeadBytes);
  // The key has 17 characters and its type 4 bytes, which makes 21, then come 4 bytes of value.
  // For .context_length it is 15 + 4 = 19, and again 4.
  const std::size_t file_type_value_end = whole.find("general.file_type") + 21 + 4;
  const std::size_t context_value_end = whole.find(".context_length") + 19 + 4;
  // Counting back from the end, the last entry takes 38 bytes and general.file_type 33. So the
  // quantization holds up to a shift of 38, the context length up to 71, and vision, which needs
  // just the text "clip.vision", up to 19.
  for (std::size_t shift = 0; shift < 90; ++shift) {
    const std::string cut = whole.substr(0, whole.size() - shift);
    check_head(cut);
    const auto m = metadata::parse_model_metadata("/nonexistent/x.gguf", std::nullopt,
                                                  metadata::FileRead{std::optional<HeadView>(view(cut)), std::nullopt});
    EXPECT_EQ(m.vision_supported, cut.find("clip.vision") != std::string::npos) << shift;
    EXPECT_EQ(m.quantization, file_type_value_end <= cut.size() ? "Q4_K_M" : "unknown") << shift;
    EXPECT_EQ(m.context_window, context_value_end <= cut.size() ? 32768u : 8192u) << shift;
  }
  const auto m = metadata::parse_model_metadata("/nonexistent/x.gguf", std::nullopt,
                                                metadata::FileRead{std::optional<HeadView>(view(whole)), std::nullopt});
  EXPECT_EQ(m.family, "qwen");
  // The name comes from a walk of the whole header, never from the head's bytes: without one, the stem's.
  EXPECT_EQ(m.name, "X (Q4_K_M)");
  EXPECT_EQ(m.context_window, 32768u);
  EXPECT_EQ(m.quantization, "Q4_K_M");
  EXPECT_FLOAT_EQ(m.parameters_billions, 32.0f);
  EXPECT_TRUE(m.vision_supported);
  EXPECT_TRUE(m.thinking_supported);

  Mutator mut(0x5eed'0003);
  for (int run = 0; run < 100; ++run) {
    std::string head = head_with_keys_at_end(mut.below(64));
    // The six entries fill the last 232 bytes, so damage spread over the full 1 MiB would mostly
    // land in the filler.
    mut.mutate(head, head.size() > 600 ? head.size() - 600 : 0);
    head.resize(std::min(head.size(), kHeadBytes));
    check_head(head);
    const HeadView v = view(head);
    // The results are not compared; the detectors run here for the sanitizers. The view is taken
    // after the last resize, since that could move the bytes.
    const auto read = metadata::capabilities::sources_of("y", std::optional<HeadView>(v), std::nullopt);
    metadata::capabilities::detect_audio_support(read, std::nullopt);
    metadata::capabilities::detect_thinking_support(read, std::nullopt);
    metadata::capabilities::detect_multimodal_capable(read, std::nullopt);
    check_reader(head);
  }
}

}  // namespace
}  // namespace quorva::llm
