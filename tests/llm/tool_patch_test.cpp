/*
 * Checks how a chat template is assigned to a family by its marker tokens and turned into a
 * template file beside the model. The Mistral, ChatML and Llama 3 families have a carried text
 * that is written out byte for byte, while Gemma 4 gets the embedded template with a snippet
 * swapped. ensure_tool_template joins these steps and yields the path, or nothing when no family
 * matches, the snippet is absent or the write fails. The tests of the failure paths also read the
 * debug events, through a capture hook installed only around the calls under test.
 */
#include "llm/tool_patch.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "diagnostics/log.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm::tool_patch {
namespace {

using testing::TempDir;

// Gives lowercase hex, two characters a byte with the high half first, so the byte 0x5b becomes
// "5b". SHA-256 has 32 bytes, hence 64 characters, the form of the constants it is compared with.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Runs to len, not to the end of the buffer: EVP_MAX_MD_SIZE leaves room for longer digests, and
  // the bytes past the 32 written are uninitialised.
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Counts newline characters, so a last line without one would be missed. The carried texts must
// end in a newline, which makes this their full line count.
std::size_t lines(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The doubled backslash puts a backslash and an n into the template text, two bytes; only the \n
// that closes a row is a real line break. The leading spaces are part of the match.
constexpr std::string_view kGemmaSnippet =
    "{%- if not enable_thinking | default(false) -%}\n"
    "            {{- '<|channel>thought\\n<channel|>' -}}\n"
    "        {%- endif -%}";
// Differs from the snippet in two places: "not " (4 bytes) and "<channel|>" (10 bytes) are gone,
// so 121 bytes become 107.
constexpr std::string_view kGemmaReplacement =
    "{%- if enable_thinking | default(false) -%}\n"
    "            {{- '<|channel>thought\\n' -}}\n"
    "        {%- endif -%}";

std::vector<log::Record> capture_debug(const std::function<void()>& run) {
  std::vector<log::Record> events;
  // Callers compare exact event counts, so only this one target is raised to debug; debug records
  // from other code stay out of the list.
  EXPECT_TRUE(log::set_filter("info,quorva_desktop_lib::llm::tool_patch=debug"));
  log::set_capture_hook([&](const log::Record& r) { events.push_back(r); });
  run();
  // The hook refers to the local events, so it has to be removed before the function returns. The
  // filter then ends at plain info, whatever it was before the call.
  log::set_capture_hook(nullptr);
  log::set_filter("info");
  return events;
}

TEST(ToolTemplates, CarriedTextsAreByteExact) {
  struct Case {
    ToolTemplateFamily family;
    std::size_t size;
    std::size_t lines;
    const char* sha256;
  };
  // A change to a carried text must update its row here. Size and line count show roughly what
  // moved; the hash catches edits that keep both the same.
  const Case cases[] = {
      {ToolTemplateFamily::MistralV7, 1287, 31, "ee3d585ee05f871625fcebe8497abbc653c06f3bd9c19eabaac097cf917f1720"},
      {ToolTemplateFamily::Mistral, 912, 21, "ebc035f183fbe3701d9ff9da7832b3c10175d20296ce64078da28eecf96a9d03"},
      {ToolTemplateFamily::ChatMl, 1135, 36, "d051b970074b3587914ab46747820938f68f2e2af67346d0bd4dd49dfcaaaa8b"},
      {ToolTemplateFamily::Llama3, 1320, 43, "54dd0d2223e12f78cc8c61f95ffc2f20608b390ba65c6327b1735ec21fffbfc6"},
  };
  for (const auto& c : cases) {
    const std::string_view text = carried_template(c.family);
    EXPECT_EQ(text.size(), c.size);
    EXPECT_EQ(lines(text), c.lines);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(sha256_hex(text), c.sha256) << c.size;
  }
  // Gemma 4 has no carried text because its file is derived from the model's own template.
  EXPECT_TRUE(carried_template(ToolTemplateFamily::Gemma4).empty());
  EXPECT_EQ(kGemmaSnippet.size(), 121u);
  EXPECT_EQ(kGemmaReplacement.size(), 107u);
  EXPECT_EQ(sha256_hex(kGemmaSnippet), "ce4285db7d2d78ee2febbd036cb42592241925feeae50b10171f7fec97004cba");
  EXPECT_EQ(sha256_hex(kGemmaReplacement), "4f3f00fbff6138b1933f8de3b64806961907c16fb6dbed83bd0fac5d3a3faa3a");
}

TEST(ToolTemplates, Detection) {
  // Rows with markers of two families fix the precedence: Llama 3 wins over ChatML, and ChatML
  // over Gemma 4. [SYSTEM_PROMPT] only refines an [INST] match to MistralV7 and selects nothing
  // alone. Upper and lower case are treated alike.
  const std::pair<const char*, std::optional<ToolTemplateFamily>> cases[] = {
      {"", std::nullopt},
      {"{{ messages }}", std::nullopt},
      {"[INST] x [/INST][SYSTEM_PROMPT]", ToolTemplateFamily::MistralV7},
      {"[/inst][/system_prompt]", ToolTemplateFamily::MistralV7},
      {"[INST] x", ToolTemplateFamily::Mistral},
      {"[SYSTEM_PROMPT] only", std::nullopt},
      {"<|im_start|>user<|start_header_id|>", ToolTemplateFamily::Llama3},
      {"<|python_tag|>", ToolTemplateFamily::Llama3},
      {"<|im_end|>", ToolTemplateFamily::ChatMl},
      {"<|channel>thought", ToolTemplateFamily::Gemma4},
      {"<|CHANNEL|>Thought", ToolTemplateFamily::Gemma4},
      {"<|im_start|><|channel>thought", ToolTemplateFamily::ChatMl},
      {"<start_of_turn>", std::nullopt},
  };
  for (const auto& [tpl, family] : cases) EXPECT_EQ(ToolTemplateFamily::detect(tpl), family) << tpl;
}

TEST(ToolTemplates, PathBesideTheModel) {
  EXPECT_EQ(tool_template_path_for("/models/a/Gemma-4-E4B-it-Q4_K_M.gguf"),
            "/models/a/Gemma-4-E4B-it-Q4_K_M.quorva-tools.jinja");
  // Only the last extension is dropped, so "x.tar.gguf" keeps its ".tar".
  EXPECT_EQ(tool_template_path_for("/models/x.tar.gguf"), "/models/x.tar.quorva-tools.jinja");
  EXPECT_EQ(tool_template_path_for("bare.gguf"), "bare.quorva-tools.jinja");
  // ".." offers no usable file name, so the stem falls back to "model".
  EXPECT_EQ(tool_template_path_for("/models/.."), "/models/model.quorva-tools.jinja");
  // 0xFF is never valid in UTF-8; it comes out as the three bytes of U+FFFD, the replacement
  // character.
  EXPECT_EQ(tool_template_path_for("/m/b\xFF.gguf"), "/m/b\xEF\xBF\xBD.quorva-tools.jinja");
}

TEST(ToolTemplates, EnsureWritesTheFamilyTemplateOnce) {
  TempDir dir;
  const auto model = dir.path() / "Mistral-7B.gguf";
  const auto path = ensure_tool_template(model, "[INST] {{ m }} [/INST]");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "Mistral-7B.quorva-tools.jinja");
  EXPECT_EQ(testing::read_file(*path), carried_template(ToolTemplateFamily::Mistral));
  // Only the template beside the model: no temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // An existing file is used as it is, whatever the template says now.
  EXPECT_EQ(ensure_tool_template(model, "<|im_start|>"), path);
  EXPECT_EQ(testing::read_file(*path), carried_template(ToolTemplateFamily::Mistral));
  // With content that matches no carried text, a rewrite by the next call would show; the user's
  // edit has to survive.
  testing::write_file(*path, "user edit");
  EXPECT_EQ(ensure_tool_template(model, "[INST]"), path);
  EXPECT_EQ(testing::read_file(*path), "user edit");

  const auto v7 = ensure_tool_template(dir.path() / "v7.gguf", "[INST][SYSTEM_PROMPT]");
  ASSERT_TRUE(v7);
  EXPECT_EQ(testing::read_file(*v7), carried_template(ToolTemplateFamily::MistralV7));
  const auto l3 = ensure_tool_template(dir.path() / "l3.gguf", "<|im_start|><|start_header_id|>");
  ASSERT_TRUE(l3);
  EXPECT_EQ(testing::read_file(*l3), carried_template(ToolTemplateFamily::Llama3));
  const auto cm = ensure_tool_template(dir.path() / "cm.gguf", "<|im_start|>");
  ASSERT_TRUE(cm);
  EXPECT_EQ(testing::read_file(*cm), carried_template(ToolTemplateFamily::ChatMl));
}

TEST(ToolTemplates, NoFamilyNoFile) {
  TempDir dir;
  EXPECT_FALSE(ensure_tool_template(dir.path() / "m.gguf", ""));
  EXPECT_FALSE(ensure_tool_template(dir.path() / "m.gguf", "<start_of_turn>"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ToolTemplates, Gemma4PatchesTheEmbeddedTemplate) {
  // The snippet occurs twice, so a patch that stopped at the first match would fail. The text
  // around it must come through unchanged.
  const std::string embedded = "<|channel>thought head\n" + std::string(kGemmaSnippet) + "\nmiddle\n" +
                               std::string(kGemmaSnippet) + "\ntail";
  auto patched = patch_gemma4_enable_thinking(embedded);
  ASSERT_TRUE(patched);
  EXPECT_EQ(*patched, "<|channel>thought head\n" + std::string(kGemmaReplacement) + "\nmiddle\n" +
                          std::string(kGemmaReplacement) + "\ntail");
  // Each replacement saves 14 bytes, so two of them shorten the text by 28.
  EXPECT_EQ(patched->size(), embedded.size() - 2 * (121 - 107));

  TempDir dir;
  const auto path = ensure_tool_template(dir.path() / "gemma-4.gguf", embedded);
  ASSERT_TRUE(path);
  EXPECT_EQ(testing::read_file(*path), *patched);

  // Any difference in spacing means no patch, no file, and a debug event.
  std::string near = "<|channel>thought\n" + std::string(kGemmaSnippet);
  // Cuts the indent from twelve spaces to eleven, which is enough to break the exact match.
  near.replace(near.find("            {{-"), 12, "           ");
  const auto events = capture_debug([&] {
    EXPECT_FALSE(patch_gemma4_enable_thinking(near));
    EXPECT_FALSE(ensure_tool_template(dir.path() / "other.gguf", "<|channel>thought only"));
  });
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.quorva-tools.jinja"));
  // One event comes from the direct patch call and one from ensure_tool_template, which detects
  // Gemma 4 but finds no snippet. The assert stops the test before events[0] could be read from an
  // empty list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message,
            "tool_patch (gemma4): expected enable_thinking snippet not found in embedded template; skipping patch");
  EXPECT_EQ(events[0].target, "quorva_desktop_lib::llm::tool_patch");
}

TEST(ToolTemplates, WriteFailureGivesNothingAndADebugEvent) {
  TempDir dir;
  // Declared outside the lambda because the callback returns void; the results are checked once
  // capturing is over.
  std::optional<std::filesystem::path> missing_dir, proc;
  const auto events = capture_debug([&] {
    // The parent directory does not exist and must not be created; the call has to fail instead.
    missing_dir = ensure_tool_template(dir.path() / "gone" / "m.gguf", "<|im_start|>");
    // On Linux, procfs refuses new files even to root, so this write fails whatever rights the
    // test runs with.
    proc = ensure_tool_template("/proc/quorva-model.gguf", "<|im_start|>");
  });
  EXPECT_FALSE(missing_dir);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
  EXPECT_FALSE(proc);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.message, "tool_patch: failed to write tool-aware template sidecar; falling back to embedded");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].first, "error");
    EXPECT_FALSE(e.fields[0].second.empty());
  }
}

TEST(ToolTemplates, DanglingLinkIsReplacedNotFollowed) {
  TempDir dir;
  const auto model = dir.path() / "m.gguf";
  const auto target = dir.path() / "elsewhere.txt";
  // The link sits where the template belongs and points to a file that does not exist. Writing
  // through it would create elsewhere.txt.
  std::filesystem::create_symlink(target, tool_template_path_for(model));
  const auto path = ensure_tool_template(model, "<|im_start|>");
  ASSERT_TRUE(path);
  EXPECT_FALSE(std::filesystem::exists(target));
  // symlink_status examines the path itself; status would follow a link and could not tell it from
  // a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(*path)));
  EXPECT_EQ(testing::read_file(*path), carried_template(ToolTemplateFamily::ChatMl));
}

}  // namespace
}  // namespace quorva::llm::tool_patch
