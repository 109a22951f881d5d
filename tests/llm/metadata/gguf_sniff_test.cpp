/*
 * Checks the sniffer that finds strings and vision markers by scanning the raw start of a file
 * instead of parsing the GGUF structure. In-memory tests build bytes with the GGUF writer or by
 * hand and pass them as a view; file tests go through read_head and detect_embedded_vision. Much
 * of the weight lies on edges: the 256-byte window after a key, the head size limit, and markers
 * at the very end of the head.
 */
#include "llm/metadata/gguf_sniff.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm::metadata::gguf_sniff {
namespace {

namespace g = testing::gguf;
using testing::TempDir;

// The view points into the string and owns nothing, so the string must live as long as the view is
// used. A temporary passed straight into a call lasts until that full expression ends.
HeadView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(GgufSniff, StringAfterKeyReadsTheGgufValue) {
  g::Writer w;
  w.kv("general.architecture", g::str("llama")).kv("general.name", g::str("Qwen2.5 7B Instruct"));
  const std::string head = w.bytes();
  EXPECT_EQ(sniff_string_after_key(view(head), "general.architecture"), "llama");
  // A value with a space yields its first word.
  EXPECT_EQ(sniff_string_after_key(view(head), "general.name"), "Qwen2.5");
  EXPECT_EQ(sniff_string_after_key(view(head), "general.size_label"), std::nullopt);
}

TEST(GgufSniff, LengthBytesThatLookLikeLettersArePassedOver) {
  // Length 65 is the byte "A"; length 0x2D2D ("--") two name characters: both runs are shorter than 3.
  g::Writer w;
  // The second value is 0x2D2D = 11565 characters long, far more than the window can hold.
  w.kv("general.name", g::str(std::string(65, 'x'))).kv("general.size_label", g::str(std::string(0x2D2D, 'y')));
  const std::string head = w.bytes();
  EXPECT_EQ(sniff_string_after_key(view(head), "general.name"), std::string(65, 'x'));
  auto label = sniff_string_after_key(view(head), "general.size_label");
  ASSERT_TRUE(label);
  // The window starts right after the key. The value type takes 4 bytes and the string length 8,
  // which leaves 256 - 12 = 244 characters.
  EXPECT_EQ(*label, std::string(256 - 12, 'y'));  // cut by the 256-byte window
}

TEST(GgufSniff, WindowEdges) {
  const std::string key = "general.name";
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::string> expected;
  };
  // 253 filler bytes plus "abc" fill the window exactly, so "def" is cut off. With 254 filler
  // bytes just "ab" fits, and a run of two is too short. The last row passes its length of 13
  // because the literal contains zero bytes, where a plain C string would end.
  const Case cases[] = {
      {"key ends the head", "GGUF" + key, std::nullopt},
      {"short run then junk", "GGUF" + key + "ab\x01" + std::string(300, '\x02'), std::nullopt},
      {"run at end of head", "GGUF" + key + "\x01xyz", "xyz"},
      {"run reaching the window end", "GGUF" + key + std::string(253, '\x01') + "abc" + "def", "abc"},
      {"run beyond the window", "GGUF" + key + std::string(254, '\x01') + "abc", std::nullopt},
      {"first occurrence only", "GGUF" + key + "\x01\x02" + std::string(300, '\x01') + key + "\x01good", std::nullopt},
      {"key longer than head", "GGUF", std::nullopt},
      {"name characters", "GGUF" + key + std::string("\x05\0\0\0a-b.c_d9!", 13), "a-b.c_d9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_string_after_key(view(c.head), key), c.expected) << c.what;
  EXPECT_EQ(sniff_string_after_key(view("GGUFabc"), ""), std::nullopt);
  EXPECT_EQ(sniff_string_after_key(HeadView(), key), std::nullopt);
}

TEST(GgufSniff, ReadHeadIsOneMebibyteAtMost) {
  TempDir dir;
  testing::write_file(dir.path() / "big.gguf", std::string(kHeadBytes + 4096, 'a'));
  testing::write_file(dir.path() / "small.gguf", "GGU");
  auto big = read_head(dir.path() / "big.gguf");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kHeadBytes);
  auto small = read_head(dir.path() / "small.gguf");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 3u);
  EXPECT_FALSE(read_head(dir.path() / "missing.gguf"));
  // A directory opens but cannot be read.
  EXPECT_FALSE(read_head(dir.path()));
}

TEST(GgufSniff, FifoDoesNotBlock) {
  TempDir dir;
  const auto fifo = dir.path() / "pipe.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The result is
  // an empty head, not a failure, so detection says false and not nullopt.
  auto head = read_head(fifo);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->empty());
  EXPECT_EQ(detect_embedded_vision(fifo), false);
}

TEST(GgufSniff, EmbeddedVisionMarkers) {
  // The order matters: "clip.has_text_encoder" stands last, at index 15, so that a limit of 15
  // leaves it out and keeps the ones before it.
  const char* markers[] = {"vision.embedding_length", "vision.feature_layer", "vision.block_count",
                           "vision.head_count", "vision.patch_size", "clip.vision", "clip.has_vision_encoder",
                           "clip.projection_dim", "mm.patch_merge_type", "mm.tokens_per_image", "qwen2vl.vision",
                           "qwen2_5_vl.vision", "gemma3.vision", "gemma4.vision", "llava.mm_patch",
                           "clip.has_text_encoder"};
  for (std::size_t i = 0; i < std::size(markers); ++i) {
    g::Writer w;
    // The marker is found as a key in the raw bytes; the value 1 plays no part.
    w.kv("general.architecture", g::str("x")).kv(markers[i], g::u32(1));
    const std::string head = w.bytes();
    EXPECT_TRUE(head_has_embedded_vision(view(head))) << markers[i];
    EXPECT_EQ(head_has_embedded_vision(view(head), 15), i < 15) << markers[i];
  }
  // Vision-tower tensor names, found through the last byte of their length prefix.
  for (const char* tensor : {"v.blk.0.attn_q.weight", "v.patch_embd.weight"}) {
    g::Writer w;
    // The name length is a little-endian 64-bit number: "v.blk.0.attn_q.weight" has 21 characters,
    // so its prefix is 0x15 and then seven zero bytes, the last one right before the "v". The
    // limit of 15 excludes these tensor patterns as well.
    w.kv("general.architecture", g::str("gemma3")).tensor(tensor, {16, 16});
    const std::string head = w.bytes();
    EXPECT_TRUE(head_has_embedded_vision(view(head))) << tensor;
    EXPECT_FALSE(head_has_embedded_vision(view(head), 15)) << tensor;
  }
  // Inside a text value "v.blk." has no zero byte in front; at the start of one it has, like a tensor name.
  g::Writer inside;
  inside.kv("general.name", g::str("my v.blk.x"));
  EXPECT_FALSE(head_has_embedded_vision(view(inside.bytes())));
  g::Writer start;
  start.kv("general.name", g::str("v.blk.x"));
  EXPECT_TRUE(head_has_embedded_vision(view(start.bytes())));
}

TEST(GgufSniff, DetectEmbeddedVisionOnFiles) {
  TempDir dir;
  g::Writer vision;
  vision.kv("clip.has_text_encoder", g::boolean(true));
  testing::write_file(dir.path() / "text-clip.gguf", vision.bytes());
  testing::write_file(dir.path() / "three.gguf", "GGU");
  // The marker is present, but the file does not begin with "GGUF", so it is not considered.
  testing::write_file(dir.path() / "not.gguf", "GGML clip.vision");
  EXPECT_EQ(detect_embedded_vision(dir.path() / "text-clip.gguf"), true);
  EXPECT_EQ(detect_embedded_vision(dir.path() / "three.gguf"), false);
  EXPECT_EQ(detect_embedded_vision(dir.path() / "not.gguf"), false);
  // A file that cannot be read gives nullopt, which callers can tell apart from a readable file
  // without vision.
  EXPECT_EQ(detect_embedded_vision(dir.path() / "missing.gguf"), std::nullopt);
}

TEST(GgufSniff, MarkerStraddlingTheHeadEndIsNotFound) {
  TempDir dir;
  // The marker starts 5 bytes before the end of the head, so just "clip." is read.
  std::string bytes = "GGUF" + std::string(kHeadBytes - 4 - 5, '\0') + "clip.vision";
  testing::write_file(dir.path() / "edge.gguf", bytes);
  EXPECT_EQ(detect_embedded_vision(dir.path() / "edge.gguf"), false);
  // Cutting back to 11 bytes before the limit, the length of "clip.vision", makes the marker end
  // exactly on the last byte read.
  bytes.resize(kHeadBytes - 11);
  bytes += "clip.vision";
  testing::write_file(dir.path() / "edge.gguf", bytes);
  EXPECT_EQ(detect_embedded_vision(dir.path() / "edge.gguf"), true);
}

}  // namespace
}  // namespace quorva::llm::metadata::gguf_sniff
