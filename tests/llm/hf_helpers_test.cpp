/*
 * Checks two string helpers: the repository id test runs over a table of good and bad ids, and the
 * file URL builder is compared with whole literal URLs.
 */
#include <gtest/gtest.h>

#include "llm/hf.hpp"

namespace quorva::llm::hf {
namespace {

TEST(HfRepoId, Table) {
  // The length limit holds on both sides of the slash: 96 plus 96 characters pass, while 97 in the
  // repository part fail. A part that is exactly "." or ".." is refused, yet "..." and ".hidden"
  // pass.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"owner/repo", true},
      {"bartowski/Qwen2.5-7B-Instruct-GGUF", true},
      {"a_b.c-d/e", true},
      {"owner/" + std::string(96, 'x'), true},
      {std::string(96, 'o') + "/" + std::string(96, 'x'), true},
      {"owner/" + std::string(97, 'x'), false},
      {"a/b/c", false},
      {"/owner/repo", false},
      {"owner/repo/", false},
      {"owner", false},
      {"/", false},
      {"", false},
      {"owner/re po", false},
      {"owner/repo:x", false},
      {"owner/rép", false},
      {"./repo", false},
      {"../repo", false},
      {"owner/.", false},
      {"owner/..", false},
      {"owner/...", true},
      {".hidden/repo", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_repo_id(c.id), c.valid) << c.id;
}

TEST(HfFileUrl, EncodesEachSegmentAndKeepsTheSlashes) {
  EXPECT_EQ(hub_file_url(kHubWebBase, "owner/repo", "file.gguf"),
            "https://huggingface.co/owner/repo/resolve/main/file.gguf?download=true");
  // Left raw, # would start the fragment and ? the query, so they must become %23 and %3F.
  EXPECT_EQ(hub_file_url("http://127.0.0.1:8080", "owner/repo", "sub dir/m#1?.gguf"),
            "http://127.0.0.1:8080/owner/repo/resolve/main/sub%20dir/m%231%3F.gguf?download=true");
  EXPECT_EQ(hub_file_url("https://h", "o/r", "a:b.gguf"), "https://h/o/r/resolve/main/a%3Ab.gguf?download=true");
}

}  // namespace
}  // namespace quorva::llm::hf
