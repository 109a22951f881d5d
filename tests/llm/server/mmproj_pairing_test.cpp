/*
 * Checks which projector files are paired with which model file, by name and by what lies in the
 * projector's directory. The first three tests ask mmproj_matches_model about single pairs. The
 * last two go through detect_mmproj_sibling, which searches a model's directory, and
 * is_launch_mmproj_candidate, which also looks at the kind of file. Every test gets its own
 * temporary directories, so only the files it writes itself can affect the rules that count or
 * search.
 */
#include <gtest/gtest.h>

#include "llm/server/model_files_fixture.hpp"
#include "llm/server/scan.hpp"

namespace quorva::llm::server::scan {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class MmprojPairing : public testing::ModelFilesTest {};

// A model name is cut at its first quantisation marker, and the rest must occur in the projector
// name. For example "llava.i1-Q4_K_M.gguf" is cut before "i1", which leaves "llava", and that
// occurs in "mmproj-llava-bf16.gguf".
TEST_F(MmprojPairing, NameRuleUsesTheBaseBeforeTheFirstMarker) {
  struct Case {
    const char* model;
    const char* projector;
    bool match;
  } cases[] = {
      {"Qwen2-VL-7B-Instruct-Q4_K_M.gguf", "mmproj-Qwen2-VL-7B-Instruct-f16.gguf", true},
      {"Model-Q4_K_M.gguf", "mmproj-MODEL-f16.gguf", true},            // case-insensitive marker and match
      {"foo-bar_-.q4.gguf", "mmproj-foo-bar-f16.gguf", true},          // trailing separators dropped
      {"gemma-3-4b-it.Q8_0.gguf", "mmproj-model-f16.gguf", false},     // neither named nor generic
      {"phi-q4.gguf", "mmproj-phi-f16.gguf", false},                   // base shorter than 4 bytes
      {"llava.i1-Q4_K_M.gguf", "mmproj-llava-bf16.gguf", true},
      {"model-IQ3_XS.gguf", "mmproj-model.gguf", true},
      {"-q4_k.gguf", "mmproj-anything.gguf", false},                   // empty base: only the generic rule
      {"Mistral-Small-3.1-24B-bf16.gguf", "mmproj-Mistral-Small-3.1-24B-f16.gguf", true},
  };
  // No file is written for these paths, so the rule that counts models in a directory finds none
  // and each true comes from the names.
  for (const auto& c : cases)
    EXPECT_EQ(mmproj_matches_model(dir_a_ / c.model, dir_a_ / c.projector), c.match) << c.model << " / " << c.projector;
}

TEST_F(MmprojPairing, NamesThatAreNotUtf8NeverMatch) {
  EXPECT_FALSE(mmproj_matches_model(dir_a_ / "Qwen\xff-Q4.gguf", dir_a_ / "mmproj-Qwen\xff-f16.gguf"));
  // Here the base "Qwen2" is valid and does occur in the projector name; the one bad byte after it
  // is enough to refuse the pair.
  EXPECT_FALSE(mmproj_matches_model(dir_a_ / "Qwen2-Q4.gguf", dir_a_ / "mmproj-Qwen2-\xff.gguf"));
}

TEST_F(MmprojPairing, GenericNamesMatchOnlyWithOneModelInTheirDirectory) {
  for (const char* generic : {"mmproj.gguf", "MMPROJ-F16.GGUF", "mmproj_fp32.gguf", "mmproj--bf16.gguf"}) {
    const auto proj = model(dir_a_, generic);
    // Each round rewrites the same file, so the directory keeps exactly one model while the
    // projector spelling changes.
    model(dir_a_, "llava.Q4_K.gguf");
    EXPECT_TRUE(mmproj_matches_model(dir_a_ / "llava.Q4_K.gguf", proj)) << generic;
    // The rule counts the projector's directory, not the model's.
    EXPECT_TRUE(mmproj_matches_model(dir_b_ / "other-Q4.gguf", proj)) << generic;
    fs::remove(proj);
  }
  // The extra "new" makes the name specific, and it does not contain "llava", so neither rule
  // applies.
  const auto not_generic = model(dir_a_, "mmproj-f16-new.gguf");
  EXPECT_FALSE(mmproj_matches_model(dir_a_ / "llava.Q4_K.gguf", not_generic));

  const auto proj = model(dir_a_, "mmproj-f16.gguf");
  model(dir_a_, "second-Q4.gguf");
  EXPECT_FALSE(mmproj_matches_model(dir_a_ / "llava.Q4_K.gguf", proj));
  EXPECT_FALSE(mmproj_matches_model(dir_a_ / "second-Q4.gguf", proj));
  // Only regular files count (links followed): a directory named like a model does not.
  fs::remove(dir_a_ / "second-Q4.gguf");
  fs::create_directories(dir_a_ / "folder.gguf");
  // "mmproj-f16-new.gguf" is still in the directory, so this also shows that projectors are not
  // counted as models.
  EXPECT_TRUE(mmproj_matches_model(dir_a_ / "llava.Q4_K.gguf", proj));
  // A projector path without a directory has nothing to count.
  EXPECT_FALSE(mmproj_matches_model("llava.Q4_K.gguf", "mmproj-f16.gguf"));
}

TEST_F(MmprojPairing, SiblingIsTheSmallestMatchingNameAndNeverTheModelItself) {
  // Both llava-next projectors match, and "bf16" sorts before "f16".
  const auto m = model(dir_a_, "llava-next-Q4_K.gguf");
  model(dir_a_, "mmproj-llava-next-f16.gguf");
  model(dir_a_, "mmproj-llava-next-bf16.gguf");
  model(dir_a_, "mmproj-other-model-f16.gguf");
  model(dir_a_, "llava-next-projector.bin");
  EXPECT_EQ(detect_mmproj_sibling(m), dir_a_ / "mmproj-llava-next-bf16.gguf");

  // The base "mmproj-self" occurs in the file's own name, so the search has to skip the model it
  // was given.
  const auto self = model(dir_b_, "mmproj-self-Q4.gguf");
  EXPECT_EQ(detect_mmproj_sibling(self), std::nullopt);
  EXPECT_EQ(detect_mmproj_sibling(dir_b_ / "missing-dir" / "x-Q4.gguf"), std::nullopt);
}

TEST_F(MmprojPairing, LaunchCandidatesAreRegularMatchingFiles) {
  // All projector names below contain the base "Qwen2-VL-2B", so only the kind of file decides the
  // answers.
  const auto m = model(dir_a_, "Qwen2-VL-2B-Q4_K_M.gguf");
  const auto proj = model(dir_a_, "mmproj-Qwen2-VL-2B-f16.GGUF");
  fs::create_directories(dir_a_ / "mmproj-Qwen2-VL-2B-dir.gguf");
  EXPECT_TRUE(is_launch_mmproj_candidate(m, proj));
  EXPECT_FALSE(is_launch_mmproj_candidate(m, dir_a_ / "mmproj-Qwen2-VL-2B-dir.gguf"));
  EXPECT_FALSE(is_launch_mmproj_candidate(m, dir_a_ / "mmproj-Qwen2-VL-2B-missing.gguf"));
  fs::create_symlink(proj, dir_a_ / "mmproj-Qwen2-VL-2B-link.gguf");
  EXPECT_TRUE(is_launch_mmproj_candidate(m, dir_a_ / "mmproj-Qwen2-VL-2B-link.gguf"));
}

}  // namespace
}  // namespace quorva::llm::server::scan
