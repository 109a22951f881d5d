/*
 * Pins the parsers that turn a model file name into family, title words, parameter count and
 * quantisation label, mostly as tables of input and expected output. The smaller helpers beneath
 * them are tested too: token splitting, stem and extension, UTF-8 repair, trimming and decimal
 * parsing. They work on text alone, so the paths used here need not exist.
 */
#include "llm/metadata/filename.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quorva::llm::metadata::filename {
namespace {

TEST(FileNameParsers, NormalizeFamily) {
  // The family ends at the first separator or digit: "Qwen2.5" gives "qwen", while "TinyLlama"
  // stays whole. Lower-casing covers ASCII letters, which is why the first letter of "ÜBER" keeps
  // its case.
  const std::pair<const char*, const char*> cases[] = {
      {"Llama-3.1", "llama"}, {"llama", "llama"},     {"Qwen2.5", "qwen"},   {"Mistral-Nemo", "mistral"},
      {"Granite", "granite"}, {"TinyLlama", "tinyllama"}, {"Gemma3", "gemma"}, {"phi3", "phi"},
      {"deepseek2", "deepseek"}, {"qwen2", "qwen"},   {"Yi-34B", "yi"},      {"", ""},
      {"ÜBER", "Über"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_family(in), out) << in;
}

TEST(FileNameParsers, TitleCaseToken) {
  // A plain size such as "7b" gets a capital B, but "8X7B" is no single number and is lower-cased
  // to "8x7b". "it", "gguf", "rlhf" and "moe" are written in capitals throughout.
  const std::pair<const char*, const char*> cases[] = {
      {"7b", "7B"},        {"it", "IT"},     {"Gguf", "GGUF"},    {"instruct", "Instruct"}, {"8X7B", "8x7b"},
      {"2025", "2025"},    {"2.5", "2.5"},   {"0.5b", "0.5B"},    {"b", "B"},               {"INSTRUCT", "Instruct"},
      {"q4", "Q4"},        {"rlhf", "RLHF"}, {"MoE", "MOE"},      {"", ""},                 {".", "."},
      {"1.5B", "1.5B"},    {"e4b", "E4b"},   {"ümlaut", "ümlaut"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(title_case_token(in), out) << in;
}

TEST(FileNameParsers, ParseParamToken) {
  // One leading E is dropped, so "E4B" is 4, while the e inside "1e3b" is an exponent and gives
  // 1000. The value must be above 0 and at most 10000. "1e-50B" and "1e50B" fall outside what a
  // float can hold and give nothing.
  const std::pair<const char*, std::optional<float>> cases[] = {
      {"7B", 7.0f},         {"0.5b", 0.5f},       {"E4B", 4.0f},        {"e2b", 2.0f},   {"1e3b", 1000.0f},
      {"10000B", 10000.0f}, {" 13B ", 13.0f},     {"7", std::nullopt},  {"b", std::nullopt},
      {"0b", std::nullopt}, {"10001B", std::nullopt}, {"NaNb", std::nullopt}, {"infB", std::nullopt},
      {"-7B", std::nullopt}, {"E", std::nullopt}, {"Eb", std::nullopt}, {"EEb", std::nullopt},
      {"8x7B", std::nullopt}, {"1.5.2B", std::nullopt}, {".5B", 0.5f}, {"5.B", 5.0f}, {"+3B", 3.0f},
      {"1e-50B", std::nullopt}, {"1e50B", std::nullopt}, {"nan(1)b", std::nullopt}, {"0x10B", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    auto v = parse_param_token(in);
    EXPECT_EQ(v.has_value(), out.has_value()) << in;
    // Both sides are checked so that a wrong nullopt is a reported failure and not a dereference
    // of an empty optional.
    if (v && out) {
      EXPECT_FLOAT_EQ(*v, *out) << in;
    }
  }
}

TEST(FileNameParsers, ExtractQuantizationFromStem) {
  // The label needs a separator in front: "-" or "_" will do, "." will not. Matching ignores case
  // and the result is in capitals, so "q4_k_m" comes back as "Q4_K_M".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Llama-3-8B-Instruct-Q4_K_M", "Q4_K_M"},
      {"llama-3-8b-instruct_q4_k_m", "Q4_K_M"},
      {"model-Q8_0-00001-of-00002", "Q8_0"},
      {"x-IQ2_XXS", "IQ2_XXS"},
      {"modelQ4_K_M", std::nullopt},
      {"model.Q4_K_M", std::nullopt},
      {"model-Q4_K", "Q4_K"},
      {"model-Q4_K_M.part", "Q4_K_M"},
      {"model_BF16_shard", "BF16"},
      {"model-F16", "F16"},
      {"model-fp16", "FP16"},
      {"model-Q4_K_M-Q8_0", "Q4_K_M"},  // the list order decides, not the position
      {"model-Q4_0_extra", std::nullopt},  // "-" before must be "-" or "." after
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_quantization_from_stem(in), out) << in;
}

TEST(FileNameParsers, TokensAndPathPieces) {
  // The dot separates too, so "2.5" falls apart into "Qwen2" and "5". Doubled and trailing
  // separators leave no empty tokens.
  EXPECT_EQ(split_tokens("Qwen2.5-7B__Instruct-"), (std::vector<std::string_view>{"Qwen2", "5", "7B", "Instruct"}));
  EXPECT_TRUE(split_tokens("-_.").empty());

  EXPECT_EQ(file_stem_lossy("/m/Qwen2.5-7B.Q4_K_M.gguf"), "Qwen2.5-7B.Q4_K_M");
  EXPECT_EQ(extension_lossy("/m/Qwen2.5-7B.Q4_K_M.gguf"), "gguf");
  // A leading dot belongs to the name and does not start an extension.
  EXPECT_EQ(file_stem_lossy("/m/.hidden"), ".hidden");
  EXPECT_EQ(extension_lossy("/m/.hidden"), "");
  EXPECT_EQ(file_stem_lossy("/m/noext"), "noext");
  EXPECT_EQ(file_stem_lossy("/m/dir/"), "dir");
  EXPECT_EQ(file_stem_lossy("/"), "");
  EXPECT_EQ(file_stem_lossy("/m/.."), "");
  EXPECT_EQ(file_stem_lossy(""), "");
  EXPECT_EQ(file_stem_lossy("/m/bad\xFF" "name.gguf"), "bad\xEF\xBF\xBDname");
}

TEST(FileNameParsers, LossyUtf8ReplacesEachBadSequenceOnce) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement; the byte after it stands on its own.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // After 0xED the byte 0xA0 is not allowed, so no valid prefix forms and the three bytes are
  // replaced one by one.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  // These three bytes are a valid start of a four-byte sequence, hence a single replacement.
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(FileNameParsers, TrimAndDecimal) {
  EXPECT_EQ(trim("\t 7B \n"), "7B");
  // The bytes are a no-break space and an ideographic space, so trimming goes beyond ASCII.
  EXPECT_EQ(trim("\xC2\xA0" "7B" "\xE3\x80\x80"), "7B");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(parse_decimal("1.5"), 1.5f);
  EXPECT_EQ(parse_decimal("1e3"), 1000.0f);
  EXPECT_FALSE(parse_decimal("1e"));
  EXPECT_FALSE(parse_decimal("."));
  EXPECT_FALSE(parse_decimal(""));
  // Leading blanks are not skipped here; parse_param_token accepts " 13B " all the same.
  EXPECT_FALSE(parse_decimal(" 1"));
  // NaN and infinity are valid decimals at this level. Keeping them out is up to the caller, as
  // the "NaNb" and "infB" rows of parse_param_token show.
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
  EXPECT_TRUE(std::isinf(*parse_decimal("-Infinity")));
}

}  // namespace
}  // namespace quorva::llm::metadata::filename
