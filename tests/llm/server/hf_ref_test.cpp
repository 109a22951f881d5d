/*
 * Checks how a reference such as "owner/repo:model.gguf" is split into repository and file, and
 * which path in the download folder it stands for. The parser is tested with a table of texts, the
 * path with folders set through the fixture. In both, a reference that is refused gives nullopt,
 * not an exception or a partial result.
 */
#include <gtest/gtest.h>

#include "llm/server/hf_ref.hpp"
#include "llm/server/model_files_fixture.hpp"

namespace quorva::llm::server::hf_ref {
namespace {

namespace fs = std::filesystem;

// The first colon splits, so "owner/repo:b:c" gives the file "b:c", while "a:b:c" leaves the
// repository "a", refused for having no owner. The rows with 96 and 97 letters pin the length
// limit from both sides.
TEST(HfRefParse, ValidHostileAndUrlForms) {
  struct Case {
    std::string text;
    std::optional<HfRef> want;
  } cases[] = {
      {"owner/repo:model.gguf", HfRef{"owner/repo", "model.gguf"}},
      {"hf.co/owner/repo:model.gguf", HfRef{"owner/repo", "model.gguf"}},
      {"huggingface.co/owner/repo:model.gguf", HfRef{"owner/repo", "model.gguf"}},
      {"  owner/repo : model.gguf \n", HfRef{"owner/repo", "model.gguf"}},
      {"\xE2\x80\x83owner/repo:model.gguf\xC2\xA0", HfRef{"owner/repo", "model.gguf"}},  // Unicode blanks
      {"owner/repo:sub/dir/m.gguf", HfRef{"owner/repo", "sub/dir/m.gguf"}},
      {"owner/repo:b:c", HfRef{"owner/repo", "b:c"}},
      {"Org-1/Model_v2.5:Q4_K_M.gguf", HfRef{"Org-1/Model_v2.5", "Q4_K_M.gguf"}},
      // URL forms: the scheme's colon splits, and the rest starts with "/".
      {"https://huggingface.co/owner/repo/resolve/main/m.gguf", std::nullopt},
      {"HF.CO/owner/repo:m.gguf", std::nullopt},             // prefix case counts; "HF.CO/owner/repo" is no id
      {"hf.co/hf.co/owner/repo:m.gguf", std::nullopt},       // only one prefix removed
      // The file part.
      {"owner/repo:../m.gguf", std::nullopt},
      {"owner/repo:a..b.gguf", std::nullopt},
      {"owner/repo:/abs/m.gguf", std::nullopt},
      {"owner/repo:a\\b.gguf", std::nullopt},
      {"owner/repo:a\tb.gguf", std::nullopt},
      {"owner/repo:a\x7f.gguf", std::nullopt},
      {"owner/repo:a\xC2\x85.gguf", std::nullopt},           // U+0085
      {"owner/repo:a\xff.gguf", std::nullopt},                // not UTF-8
      {"owner/repo:", std::nullopt},
      {":m.gguf", std::nullopt},
      {"owner/repo", std::nullopt},
      {"", std::nullopt},
      // The repository part must be a hub id.
      {"repo:m.gguf", std::nullopt},
      {"a:b:c", std::nullopt},
      {"../x:m.gguf", std::nullopt},
      {"owner/..:m.gguf", std::nullopt},
      {"./repo:m.gguf", std::nullopt},
      {"owner/repo/extra:m.gguf", std::nullopt},
      {"owner/re po:m.gguf", std::nullopt},
      {"owner/" + std::string(97, 'r') + ":m.gguf", std::nullopt},
      {"owner/" + std::string(96, 'r') + ":m.gguf", HfRef{"owner/" + std::string(96, 'r'), "m.gguf"}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed text tells which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(parse_hf_ref(c.text), c.want) << c.text;
}

class HfRefTarget : public testing::ModelFilesTest {};

TEST_F(HfRefTarget, FinalNameInTheDownloadFolder) {
  const fs::path dl = home_.home() / "llm-downloads";
  set_llm_download_dir(dl);
  // Only the last part of the file path is kept, so "sub/dir/m.gguf" lands directly in the folder.
  // References that differ only in repository or subfolder therefore share one target.
  EXPECT_EQ(target_path_for_ref("owner/repo:sub/dir/m.gguf", places().download_dir), dl / "m.gguf");
  EXPECT_EQ(target_path_for_ref("hf.co/owner/repo:m.gguf", places().download_dir), dl / "m.gguf");
  EXPECT_FALSE(fs::exists(dl));  // not created here

  // Names that would make the folder itself the target.
  EXPECT_EQ(target_path_for_ref("owner/repo:m.gguf/", places().download_dir), std::nullopt);
  EXPECT_EQ(target_path_for_ref("owner/repo:a/.", places().download_dir), std::nullopt);
  EXPECT_EQ(target_path_for_ref("owner/repo:.", places().download_dir), std::nullopt);
  EXPECT_EQ(target_path_for_ref("repo:m.gguf", places().download_dir), std::nullopt);

  // An empty path means no folder is set, and the target falls back to "models" under the
  // application data. places() is asked again in each check, so it follows the change.
  set_llm_download_dir({});
  EXPECT_EQ(target_path_for_ref("owner/repo:m.gguf", places().download_dir), home_.app_data() / "models" / "m.gguf");
}

}  // namespace
}  // namespace quorva::llm::server::hf_ref
