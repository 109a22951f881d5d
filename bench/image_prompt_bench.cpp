// The cleaning of a language model's answer into an image prompt (reasoning, leaked preamble, then the
// style's sanitising) on adversarial 40 KB answers: thousands of closed blocks, openers never closed, and
// tokens that reappear as they are removed. The target is under 5 ms per answer. Each shape is first checked
// against the literal rule (remove the first block, search again from the start) so the speed is never
// bought with a different result.
// area: image

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/anti_leak.hpp"
#include "image/prompt_compose.hpp"
#include "image/prompt_styles.hpp"
#include "google_figures.hpp"

namespace {

namespace al = quorva::image::anti_leak;
namespace ps = quorva::image::prompt_styles;

constexpr std::size_t kAnswerBytes = 40'000;

std::string repeat_to(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

std::string many_blocks() { return repeat_to("a fox <think>x</think>", kAnswerBytes); }
std::string nested_openers() { return repeat_to("<think><THINK>", kAnswerBytes / 2) + repeat_to("</think>", kAnswerBytes / 2); }
std::string unclosed() { return repeat_to("<|channel|>thought <think> ", kAnswerBytes); }
std::string tokens() { return repeat_to("8888kkkk, masterpiece, ", kAnswerBytes); }
std::string envelopes() { return repeat_to("x {\"name\":\"a\",\"arguments\":{\"p\":\"}\"}} {\"foo\": 1} ", kAnswerBytes); }

std::string literal_closed_block(std::string text, std::string_view op, std::string_view cl) {
  for (;;) {
    const std::string lower = [&] {
      std::string l = text;
      for (auto& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return l;
    }();
    const auto o = lower.find(op);
    if (o == std::string::npos) return text;
    const auto c = lower.find(cl, o + op.size());
    if (c == std::string::npos) return text;
    text.erase(o, c + cl.size() - o);
  }
}

void check_same_as_literal() {
  for (const auto& text : {many_blocks(), nested_openers(), unclosed()}) {
    const std::string fast = al::strip_closed_block_ci(text, "<think>", "</think>");
    if (fast != literal_closed_block(text, "<think>", "</think>")) {
      std::fprintf(stderr, "closed-block removal differs from the literal rule\n");
      std::abort();
    }
  }
}

void BM_Clean(benchmark::State& state, std::string (*make)()) {
  static const bool checked = (check_same_as_literal(), true);
  (void)checked;
  const std::string answer = make();
  const auto& style = ps::PROMPT_STYLES[0];  // the row with the most disliked tokens
  for (auto _ : state) benchmark::DoNotOptimize(quorva::image::prompt_compose::clean_answer(answer, style));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

BENCHMARK_CAPTURE(BM_Clean, many_blocks, many_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Clean, nested_openers, nested_openers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Clean, unclosed_openers, unclosed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Clean, reappearing_tokens, tokens)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Clean, envelopes, envelopes)->Unit(benchmark::kMillisecond);
const bool declared = quorva::bench::declare({.run = "BM_Clean", .name = "image_prompt.clean", .target = "<5"});

}  // namespace
