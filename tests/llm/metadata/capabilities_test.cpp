/*
 * Checks how audio, thinking and multimodal support are derived from a file's stem, the
 * architecture and name in its GGUF head, and an optional sidecar. The tests go from the plain
 * text rules to detection on paths and files, then to sidecar overrides and the debug events of
 * the audio check. Most detection cases go through flags(), which runs the path overloads and the
 * overloads over already read sources, and expects the same answer from both. The last test
 * changes the global log filter and capture hook and must put them back.
 */
#include "llm/metadata/capabilities.hpp"
#include "llm/metadata.hpp"

#include <gtest/gtest.h>

#include "diagnostics/log.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm::metadata::capabilities {
namespace {

namespace g = testing::gguf;
using testing::TempDir;

// The members are filled by position, so Flags{true, false, true} reads as audio, no thinking,
// multimodal.
struct Flags {
  bool audio;
  bool thinking;
  bool multimodal;
  friend bool operator==(const Flags&, const Flags&) = default;
};

// GoogleTest finds this through the namespace of Flags and prints named values when a comparison
// fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "{audio " << f.audio << ", thinking " << f.thinking << ", multimodal " << f.multimodal << "}";
}

// Returns the answers of the path overloads. The agreement check uses EXPECT, so a mismatch is
// reported with the path and the caller's own comparison still runs.
Flags flags(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar = std::nullopt) {
  Flags f{detect_audio_support(path, sidecar), detect_thinking_support(path, sidecar),
          detect_multimodal_capable(path, sidecar)};
  // The one-read form agrees with the form that reads the file itself.
  const auto head = gguf_sniff::read_head(path);
  // Stays empty when the head cannot be read, which leaves the stem as the source. The view is
  // made over the bytes held by head, so head has to outlive its use.
  std::optional<gguf_sniff::HeadView> view;
  if (head) view = gguf_sniff::HeadView(*head);
  const Sources sources = sources_of(path.stem().string(), view, header_name_of(path));
  EXPECT_EQ(f, (Flags{detect_audio_support(sources, sidecar), detect_thinking_support(sources, sidecar),
                      detect_multimodal_capable(sources, sidecar)}))
      << path;
  return f;
}

// Writes a small GGUF file named after the stem. Passing nullopt leaves the key out altogether,
// which is a different case from a key with an empty value.
std::filesystem::path gguf_file(const TempDir& dir, const std::string& stem, std::optional<std::string> arch,
                                std::optional<std::string> name) {
  g::Writer w;
  if (arch) w.kv("general.architecture", g::str(*arch));
  if (name) w.kv("general.name", g::str(*name));
  const auto path = dir.path() / (stem + ".gguf");
  testing::write_file(path, w.bytes());
  return path;
}

TEST(Capabilities, TextRules) {
  struct Case {
    const char* text;
    bool audio, thinking, multimodal_name, multimodal_arch;
  };
  // The same text is tried as a model name and as an architecture, and the answers differ:
  // "gemma3-vision" is multimodal as a name but not as an architecture, and "gemma3n" has audio in
  // neither role. "Gemma-4-merit-edition" counts as audio and thinking although "it" occurs there
  // just inside longer words. "QwQ-32B-Q4_K_M" means thinking, "my-qwq-model" does not.
  const Case cases[] = {
      {"gemma-3n-E4B-it-Q4_K_M", true, true, true, false},
      {"gemma-3-4b-pt", false, false, true, false},
      {"Gemma-4-merit-edition", true, true, true, false},
      {"QwQ-32B-Q4_K_M", false, true, false, false},
      {"my-qwq-model", false, false, false, false},
      {"DeepSeek-R1-Distill-Llama-8B", false, true, false, false},
      {"deepseek-v3", false, false, false, false},
      {"gemma3", false, false, true, true},
      {"gemma3n", false, false, true, true},
      {"Gemma-4", false, false, true, true},
      {"gemma3-vision", false, false, true, false},
      {"", false, false, false, false},
      {"---", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_supports_audio(c.text), c.audio) << c.text;
    EXPECT_EQ(name_supports_thinking(c.text), c.thinking) << c.text;
    EXPECT_EQ(name_capable_of_multimodal(c.text), c.multimodal_name) << c.text;
    EXPECT_EQ(architecture_capable_of_multimodal(c.text), c.multimodal_arch) << c.text;
  }
  // Case and separators are dropped, so "Gemma-3n" and "gemma3n" compare alike; the word
  // boundaries are lost with them.
  EXPECT_EQ(normalize_name("Gemma-3n-E4B-it"), "gemma3ne4bit");
  for (const char* arch : {"gemma3", "gemma3n", "gemma4", "qwq", "qwen2", "Qwen3", "deepseek", "deepseek2", "deepseek-r1"})
    EXPECT_TRUE(architecture_supports_thinking(arch)) << arch;
  // A shared prefix is not enough: "qwen2" passes above, while "qwen" and "qwen2vl" fail here.
  for (const char* arch : {"llama", "qwen", "qwen2vl", "gemma", ""}) EXPECT_FALSE(architecture_supports_thinking(arch)) << arch;
}

TEST(Capabilities, StemDecidesWithoutAHead) {
  TempDir dir;
  // Nothing has been written to the directory yet, so read_head fails for these four paths and the
  // stem alone decides.
  EXPECT_EQ(flags(dir.path() / "gemma-3n-E4B-it-Q4_K_M.gguf"), (Flags{true, true, true}));
  EXPECT_EQ(flags(dir.path() / "gemma-3-4b-pt.gguf"), (Flags{false, false, true}));
  EXPECT_EQ(flags(dir.path() / "QwQ-32B-Q4_K_M.gguf"), (Flags{false, true, false}));
  EXPECT_EQ(flags(dir.path() / "my-qwq-model.gguf"), (Flags{false, false, false}));
  // A readable file that is not GGUF gives no architecture and no name either.
  testing::write_file(dir.path() / "gemma-3-4b-it.safetensors", "{\"general.architecture\": \"qwen2\"}");
  EXPECT_EQ(flags(dir.path() / "gemma-3-4b-it.safetensors"), (Flags{false, true, true}));
}

// The stems "plain", "model", "weights", "x" and "y" give no hint themselves, so the flags of
// those files must come from the head.
TEST(Capabilities, HeadArchitectureAndName) {
  TempDir dir;
  // Architecture qwen2 means thinking whatever the name.
  EXPECT_EQ(flags(gguf_file(dir, "plain", "qwen2", "Anything")), (Flags{false, true, false}));
  // Llama architecture, DeepSeek R1 name.
  EXPECT_EQ(flags(gguf_file(dir, "model", "llama", "DeepSeek-R1-Distill-Llama-8B")), (Flags{false, true, false}));
  // A name with spaces is read whole: "Gemma 3n E4B it" decides, whatever the stem says.
  EXPECT_EQ(flags(gguf_file(dir, "weights", "llama", "Gemma 3n E4B it")), (Flags{true, true, true}));
  EXPECT_EQ(flags(gguf_file(dir, "gemma-3n-E4B-it", "llama", "Gemma 3n E4B it")), (Flags{true, true, true}));
  // The name finds audio; the architecture makes it multimodal.
  EXPECT_EQ(flags(gguf_file(dir, "x", "gemma3n", "gemma-3n-E2B-it")), (Flags{true, true, true}));
  // The sniffed architecture does not decide audio.
  EXPECT_EQ(flags(gguf_file(dir, "y", "gemma4", "plain")), (Flags{false, true, true}));
}

TEST(Capabilities, SidecarAnswersFirst) {
  TempDir dir;
  // Stem, architecture and name all point to thinking here, so a false answer can come from
  // nothing but the sidecar.
  const auto path = gguf_file(dir, "gemma-3-4b-it", "gemma3", "gemma-3-4b-it");
  ModelSidecar s;
  s.id = "m";
  s.thinking_supported = false;
  EXPECT_FALSE(detect_thinking_support(path, s));
  // An unset optional means the sidecar has no opinion, and detection falls back to the file.
  s.thinking_supported = std::nullopt;
  EXPECT_TRUE(detect_thinking_support(path, s));

  // No plain.gguf exists and its stem says nothing. Audio set to true is therefore enough to make
  // the model multimodal as well.
  s.audio_supported = true;
  EXPECT_TRUE(detect_audio_support(dir.path() / "plain.gguf", s));
  EXPECT_TRUE(detect_multimodal_capable(dir.path() / "plain.gguf", s));
  // False overrides a stem that would detect audio by itself. For multimodal it adds nothing, so
  // "plain" stays false for want of another sign.
  s.audio_supported = false;
  EXPECT_FALSE(detect_audio_support(dir.path() / "gemma-3n-e4b-it.gguf", s));
  EXPECT_FALSE(detect_multimodal_capable(dir.path() / "plain.gguf", s));

  // A projector path or the embedded vision flag is each sufficient alone. The projector file is
  // not created by this test; the recorded path is enough.
  ModelSidecar projector;
  projector.id = "p";
  projector.mmproj_path = "/models/mmproj-x.gguf";
  EXPECT_TRUE(detect_multimodal_capable(dir.path() / "plain.gguf", projector));
  ModelSidecar embedded;
  embedded.id = "e";
  embedded.vision_embedded = true;
  EXPECT_TRUE(detect_multimodal_capable(dir.path() / "plain.gguf", embedded));
  // A sidecar never makes the answer false.
  ModelSidecar nothing;
  nothing.id = "n";
  EXPECT_TRUE(detect_multimodal_capable(path, nothing));
}

TEST(Capabilities, AudioDebugEvents) {
  TempDir dir;
  std::vector<log::Record> events;
  // Debug is raised for this one target and the rest stays at info, which keeps other debug
  // records out of the count below.
  ASSERT_TRUE(log::set_filter("info,quorva_desktop_lib::llm::metadata::capabilities=debug"));
  log::set_capture_hook([&](const log::Record& r) { events.push_back(r); });
  detect_audio_support(dir.path() / "missing-gemma-3n-it.gguf", std::nullopt);
  detect_audio_support(gguf_file(dir, "z", "llama", std::nullopt), std::nullopt);
  ModelSidecar s;
  s.id = "x";
  s.audio_supported = false;
  // This z.gguf exists from the call before, yet just one event follows: the sidecar answers
  // before any head is read.
  detect_audio_support(dir.path() / "z.gguf", s);
  // The hook holds a reference to the local events vector, so it has to be removed before the test
  // returns.
  log::set_capture_hook(nullptr);
  log::set_filter("info");

  // The missing file gives two events, the file with a head two, and the sidecar override one: 2 +
  // 2 + 1 = 5.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.target, "quorva_desktop_lib::llm::metadata::capabilities");
  EXPECT_EQ(events[0].message, "detect_audio: read_head failed, stem-only");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"stem", "missing-gemma-3n-it"}}));
  EXPECT_EQ(events[1].message, "detect_audio: stem-only outcome");
  EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{{"stem_result", "true"}}));
  EXPECT_EQ(events[2].message, "detect_audio: gguf inputs");
  EXPECT_EQ(events[2].fields,
            (std::vector<std::pair<std::string, std::string>>{{"arch", "llama"}, {"name", "<none>"}, {"stem", "z"}}));
  EXPECT_EQ(events[3].message, "detect_audio: stem-only outcome");
  EXPECT_EQ(events[4].message, "detect_audio: sidecar override");
  EXPECT_EQ(events[4].fields, (std::vector<std::pair<std::string, std::string>>{{"audio_supported", "false"}}));
}

}  // namespace
}  // namespace quorva::llm::metadata::capabilities
