/*
 * Checks how a model's metadata is put together from a sidecar, the head of a GGUF file and the
 * file name, and which source wins when they disagree. The local parse() runs the form that reads
 * the file and the form that is handed the read data, and expects equal results. Files are written
 * with the GGUF writer into a temporary directory; where a path is left without a file, the name
 * has to supply the values. Later tests cover range limits, label tables, other formats, odd paths
 * and the creation of a sidecar.
 */
#include "llm/metadata.hpp"

#include <gtest/gtest.h>

#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm::metadata {
namespace {

namespace g = testing::gguf;
using testing::TempDir;

// The writer is taken by value: most callers move theirs in, while a loop that needs the same
// content again passes a copy.
std::filesystem::path write_gguf(const TempDir& dir, const std::string& file, g::Writer w) {
  const auto path = dir.path() / file;
  testing::write_file(path, w.bytes());
  return path;
}

ModelMetadata parse(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar = std::nullopt) {
  ModelMetadata m = parse_model_metadata(path, sidecar);
  const auto head = gguf_sniff::read_head(path);
  // The view refers to the bytes owned by head, so head must stay in scope until the second parse
  // is done.
  const auto view = head ? std::optional<gguf_sniff::HeadView>(*head) : std::nullopt;
  EXPECT_EQ(m, parse_model_metadata(path, sidecar, FileRead{view, header_name_of(path)})) << path;
  return m;
}

TEST(ModelMetadataParse, NameOnlyExamples) {
  TempDir dir;
  // No file exists at this path. The size is therefore 0 and the context window is the default of
  // 8192, while the rest comes from the stem.
  const auto qwen = parse(dir.path() / "Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(qwen.id, "Qwen2.5-7B-Instruct-Q4_K_M");
  EXPECT_EQ(qwen.quantization, "Q4_K_M");
  EXPECT_FLOAT_EQ(qwen.parameters_billions, 7.0f);
  EXPECT_EQ(qwen.family, "qwen");
  // The quantisation is cut from the stem and put back in brackets. The dot counts as a separator,
  // so "2.5" turns into "2 5".
  EXPECT_EQ(qwen.name, "Qwen2 5 7B Instruct (Q4_K_M)");
  EXPECT_EQ(qwen.context_window, 8192u);
  EXPECT_EQ(qwen.size_bytes, 0u);
  EXPECT_EQ(qwen.format, ModelFormat::Gguf);

  const auto gemma = parse(dir.path() / "gemma-3-4b-it-Q4_K_M.gguf");
  EXPECT_EQ(gemma.family, "gemma");
  EXPECT_FLOAT_EQ(gemma.parameters_billions, 4.0f);
  EXPECT_EQ(gemma.quantization, "Q4_K_M");
  EXPECT_EQ(gemma.name, "Gemma 3 4B IT (Q4_K_M)");
  EXPECT_TRUE(gemma.thinking_supported);
  EXPECT_TRUE(gemma.multimodal_capable);
  EXPECT_FALSE(gemma.audio_supported);

  // A dot in front of the label does not count, so no quantisation is found and its pieces remain
  // in the title as ordinary words.
  const auto dotted = parse(dir.path() / "model.Q4_K_M.gguf");
  EXPECT_EQ(dotted.quantization, "unknown");
  EXPECT_EQ(dotted.name, "Model Q4 K M");
  EXPECT_EQ(dotted.family, "unknown");
  EXPECT_FLOAT_EQ(dotted.parameters_billions, 0.0f);

  // The quantisation is cut at its last occurrence, with "-" preferred to "_".
  const auto twice = parse(dir.path() / "llama-q8_0-tuned_Q8_0-Q8_0.gguf");
  // Of the three occurrences just the final "-Q8_0" is removed; the other two stay in the title
  // with the underscore turned into a space.
  EXPECT_EQ(twice.name, "Llama Q8 0 Tuned Q8 0 (Q8_0)");
}

TEST(ModelMetadataParse, HeadValues) {
  TempDir dir;
  g::Writer w;
  w.kv("general.architecture", g::str("llama"))
      .kv("general.name", g::str("Meta-Llama-3.1-8B-Instruct"))
      .kv("general.file_type", g::u32(15))
      .kv("general.size_label", g::str("8.0B"))
      .kv("llama.context_length", g::u32(131072))
      .kv("llama.block_count", g::u32(32))
      .kv("llama.embedding_length", g::u32(4096))
      .kv("llama.attention.head_count", g::u32(32))
      .kv("llama.attention.head_count_kv", g::u32(8));
  // The stem claims Q8_0 while file type 15 stands for Q4_K_M, so the test shows which source is
  // preferred.
  const auto path = write_gguf(dir, "weights-Q8_0.gguf", std::move(w));
  const auto m = parse(path);
  EXPECT_EQ(m.family, "llama");
  EXPECT_EQ(m.name, "Meta-Llama-3.1-8B-Instruct");  // used as it is, not title-cased
  EXPECT_EQ(m.quantization, "Q4_K_M");               // the head wins over the file name
  EXPECT_FLOAT_EQ(m.parameters_billions, 8.0f);
  EXPECT_EQ(m.context_window, 131072u);
  EXPECT_EQ(m.layer_count, 32u);
  EXPECT_EQ(m.embedding_length, 4096u);
  EXPECT_EQ(m.head_count, 32u);
  EXPECT_EQ(m.head_count_kv, 8u);
  EXPECT_EQ(m.size_bytes, std::filesystem::file_size(path));
  EXPECT_FALSE(m.vision_supported);
}

TEST(ModelMetadataParse, HeadValuesOutsideTheirRangesAreIgnored) {
  TempDir dir;
  struct Case {
    const char* key;
    std::uint32_t value;
    // A pointer to member lets one loop check a different field in each row.
    std::uint32_t ModelMetadata::*field;
    std::uint32_t expected;
  };
  // The upper limits are inclusive: 1048576, 512 and 32768 are accepted, while 513 and 32769 are
  // not. A rejected context length falls back to 8192, the other fields to 0.
  const Case cases[] = {
      {"llama.context_length", 2'000'000, &ModelMetadata::context_window, 8192},
      {"llama.context_length", 1'048'576, &ModelMetadata::context_window, 1'048'576},
      {"llama.context_length", 0, &ModelMetadata::context_window, 8192},
      {"llama.block_count", 513, &ModelMetadata::layer_count, 0},
      {"llama.block_count", 512, &ModelMetadata::layer_count, 512},
      {"llama.embedding_length", 255, &ModelMetadata::embedding_length, 0},
      {"llama.embedding_length", 32768, &ModelMetadata::embedding_length, 32768},
      {"llama.embedding_length", 32769, &ModelMetadata::embedding_length, 0},
      {"llama.attention.head_count", 0, &ModelMetadata::head_count, 0},
  };
  for (const auto& c : cases) {
    g::Writer w;
    // No architecture is written, so the "llama." keys have to be found without one.
    w.kv(c.key, g::u32(c.value));
    const auto m = parse(write_gguf(dir, "m.gguf", std::move(w)));
    EXPECT_EQ(m.*c.field, c.expected) << c.key << " = " << c.value;
  }
}

TEST(ModelMetadataParse, FileTypeTableAndNameFallback) {
  TempDir dir;
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "F32"}, {1, "F16"}, {2, "Q4_0"}, {7, "Q8_0"}, {15, "Q4_K_M"}, {18, "Q6_K"}, {19, "IQ2_XXS"},
      {24, "IQ1_S"}, {30, "IQ4_XS"}, {32, "BF16"},
      {4, "Q5_1"}, {5, "Q5_1"}, {6, "Q5_1"}, {33, "Q5_1"}, {1000, "Q5_1"},  // no label: the file name's
  };
  for (const auto& [type, label] : cases) {
    g::Writer w;
    w.kv("general.file_type", g::u32(type));
    EXPECT_EQ(parse(write_gguf(dir, "model-Q5_1.gguf", std::move(w))).quantization, label) << type;
  }
  // Types 0 to 32 have a label except 4, 5 and 6; from 33 on there is none and the file name
  // decides, as in the last rows above.
  for (std::uint32_t t = 0; t <= 40; ++t)
    EXPECT_EQ(file_type_label(t).has_value(), t <= 32 && (t < 4 || t > 6)) << t;
}

TEST(ModelMetadataParse, SizeLabels) {
  // A mixture label is multiplied out: "8x22B" is 8 * 22 = 176 billion. M counts in millions, so
  // "270M" is 0.27. Pieces that are not a size are passed over, which lets "Q4-270M" and
  // "7B-Instruct" parse, but a multiplier without a unit, such as "2x", gives nothing.
  const std::pair<const char*, std::optional<float>> cases[] = {
      {"8x22B", 176.0f}, {"8x7B", 56.0f},    {"E4B", 4.0f},       {"1.5B", 1.5f},        {"270M", 0.27f},
      {"NaNb", {}},      {"0B", {}},         {"", {}},            {"  ", {}},            {"2x", {}},
      {"x7B", {}},     {"7B-Instruct", 7.0f}, {"100000M", {}},  {"99999m", 99.999f},  {"8X0.5b", 4.0f},
      {"1000x20B", {}},  {"Q4-270M", 0.27f},
  };
  for (const auto& [label, expected] : cases) {
    auto v = parse_size_label(label);
    EXPECT_EQ(v.has_value(), expected.has_value()) << label;
    if (v && expected) {
      EXPECT_FLOAT_EQ(*v, *expected) << label;
    }
  }
  TempDir dir;
  g::Writer w;
  // The stem says 3B, so 176 proves that the size label in the head is preferred.
  w.kv("general.size_label", g::str("8x22B"));
  EXPECT_FLOAT_EQ(parse(write_gguf(dir, "mixtral-3B.gguf", std::move(w))).parameters_billions, 176.0f);
}

TEST(ModelMetadataParse, SidecarComesFirst) {
  TempDir dir;
  g::Writer w;
  w.kv("general.architecture", g::str("llama"));
  const auto path = write_gguf(dir, "my-model-Q4_K_M.gguf", std::move(w));
  ModelSidecar s;
  s.id = "owner-repo-my-model.gguf";
  // The sidecar's family beats the "llama" in the head, and it is normalised like any other:
  // "Gemma-3" becomes "gemma".
  s.family = "Gemma-3";
  s.size_bytes = 123456;
  s.vision_embedded = true;
  const auto m = parse(path, s);
  EXPECT_EQ(m.id, "owner-repo-my-model.gguf");
  EXPECT_EQ(m.name, "My Model (Q4_K_M)");  // still built from the stem
  EXPECT_EQ(m.family, "gemma");
  EXPECT_EQ(m.size_bytes, 123456u);
  EXPECT_TRUE(m.vision_supported);
  EXPECT_TRUE(m.multimodal_capable);

  // A sidecar without usable values must not blank the result: the id falls back to the stem, the
  // family to the head and the size to the file on disk.
  ModelSidecar empty;
  empty.family = "";
  const auto fallback = parse(path, empty);
  EXPECT_EQ(fallback.id, "my-model-Q4_K_M");
  EXPECT_EQ(fallback.family, "llama");
  EXPECT_EQ(fallback.size_bytes, std::filesystem::file_size(path));
}

TEST(ModelMetadataParse, SniffedNameLengthLimit) {
  TempDir dir;
  // 200 characters are the longest name accepted from the head. At 201 it is dropped entirely, not
  // shortened, and the title is built from the stem.
  for (std::size_t len : {200u, 201u}) {
    g::Writer w;
    w.kv("general.name", g::str(std::string(len, 'n')));
    const auto m = parse(write_gguf(dir, "stem-7B.gguf", std::move(w)));
    EXPECT_EQ(m.name, len == 200 ? std::string(200, 'n') : std::string("Stem 7B")) << len;
  }
}

TEST(ModelMetadataParse, OtherFormatsAreNotSniffed) {
  TempDir dir;
  g::Writer w;
  // Each value differs from what the name or the default would give, so any use of the head for
  // family, name or context window would show.
  w.kv("general.architecture", g::str("qwen2")).kv("general.name", g::str("Sniffed")).kv("llama.context_length", g::u32(4096));
  for (const char* file : {"llama-2-7b.safetensors", "llama-2-7b.litertlm", "llama-2-7b.bin"}) {
    const auto m = parse(write_gguf(dir, file, w));
    EXPECT_EQ(m.family, "llama") << file;
    EXPECT_EQ(m.name, "Llama 2 7B") << file;
    EXPECT_EQ(m.context_window, 8192u) << file;
    // The capability checks read the head of any file: this one is GGUF inside.
    EXPECT_TRUE(m.thinking_supported) << file;
  }
  // The extension is matched without regard to case, and a path without one maps to Other. These
  // files do not exist, so the format depends on the name alone.
  EXPECT_EQ(parse(dir.path() / "a.SafeTensors").format, ModelFormat::Safetensors);
  EXPECT_EQ(parse(dir.path() / "a.LiteRtLm").format, ModelFormat::LiteRtLm);
  EXPECT_EQ(parse(dir.path() / "a.GGUF").format, ModelFormat::Gguf);
  EXPECT_EQ(parse(dir.path() / "noext").format, ModelFormat::Other);
}

TEST(ModelMetadataParse, VisionFromTheFirstFifteenMarkersOnly) {
  TempDir dir;
  g::Writer text_clip;
  // This marker is the sixteenth in the sniffer's order. detect_embedded_vision accepts it, but
  // vision_supported stays false.
  text_clip.kv("clip.has_text_encoder", g::boolean(true));
  EXPECT_FALSE(parse(write_gguf(dir, "a.gguf", std::move(text_clip))).vision_supported);
  g::Writer vision;
  vision.kv("gemma3.vision.block_count", g::u32(27));
  const auto m = parse(write_gguf(dir, "b.gguf", std::move(vision)));
  EXPECT_TRUE(m.vision_supported);
  // The head has a vision key but no architecture, and the stem "b" says nothing, so none of the
  // multimodal rules apply.
  EXPECT_FALSE(m.multimodal_capable);  // multimodal follows its own rules
}

TEST(ModelMetadataParse, PathsWithoutStemAndBadBytes) {
  // The root path has no stem, so id and name come out empty and the parse still completes.
  const auto none = parse("/");
  EXPECT_EQ(none.id, "");
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.family, "unknown");
  // The byte 0xFF is not valid UTF-8 and becomes one replacement character in the id. The "7b"
  // after it is still read as the size.
  const auto bad = parse("/nowhere/bad\xFF-7b.gguf");
  EXPECT_EQ(bad.id, "bad\xEF\xBF\xBD-7b");
  EXPECT_FLOAT_EQ(bad.parameters_billions, 7.0f);
}

TEST(ModelMetadataParse, FreshSidecar) {
  TempDir dir;
  g::Writer w;
  w.kv("general.architecture", g::str("qwen2"));
  const auto path = write_gguf(dir, "Qwen2.5-0.5B-Q8_0.gguf", std::move(w));
  const ModelSidecar fresh = sidecar_or_fresh(path, std::nullopt);
  ModelSidecar expected;
  // The fresh sidecar takes its id from the stem, a normalised family ("qwen2" becomes "qwen") and
  // the size on disk. Comparing whole objects also proves that the remaining fields keep their
  // defaults.
  expected.id = "Qwen2.5-0.5B-Q8_0";
  expected.family = "qwen";
  expected.size_bytes = std::filesystem::file_size(path);
  EXPECT_EQ(fresh, expected);

  ModelSidecar existing;
  existing.id = "kept";
  existing.user_label = "Mine";
  // An existing sidecar comes back unchanged: its missing family and size are not filled in from
  // the file.
  EXPECT_EQ(sidecar_or_fresh(path, existing), existing);
}

}  // namespace
}  // namespace quorva::llm::metadata
