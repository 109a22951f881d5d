// area: llm
// A model file's head: the GGUF header reader over the bytes, and the sniffers that look for keys in the
// first bytes without parsing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "llm/gguf_meta.hpp"
#include "llm/metadata/gguf_sniff.hpp"

namespace gguf_meta = quorva::llm::gguf_meta;
namespace sniff = quorva::llm::metadata::gguf_sniff;
using quorva::fuzz::fail;

// Input that fails to parse is a normal outcome; only a successful result that breaks a bound, or
// a crash, counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  auto reader = gguf_meta::GgufReader::over(std::span<const std::uint8_t>(data, size));
  auto meta = gguf_meta::read_gguf_metadata(reader);
  if (meta) {
    // Each text is optional, and one exactly at the cap passes.
    for (const auto* text : {&meta->architecture, &meta->name, &meta->chat_template})
      if (*text && (*text)->size() > gguf_meta::kMaxKeptString) fail("a kept text is over its cap");
    (void)gguf_meta::infer_chat_template_family(*meta);
  }
  // The walk gets a reader of its own, so it does not depend on where the full read stopped.
  auto walker = gguf_meta::GgufReader::over(std::span<const std::uint8_t>(data, size));
  if (auto walked = gguf_meta::walk_gguf_header(walker); walked && walked->name)
    if (walked->name->empty() || walked->name->size() > gguf_meta::kMaxModelName) fail("a kept name is off its bounds");
  const sniff::HeadView head{data, size};
  (void)sniff::is_gguf_head(head);
  // The last key starts with a dot because GGUF puts the architecture's name before it, as in
  // llama.context_length.
  for (const char* key : {"general.architecture", "general.name", "general.size_label", ".context_length"}) {
    if (auto text = sniff::sniff_string_after_key(head, key))
      if (text->size() > 256) fail("a sniffed text is over its cap");
  }
  (void)sniff::head_has_embedded_vision(head);
  return 0;
}
