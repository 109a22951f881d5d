// Reading the kept keys of a large-vocabulary GGUF header, and describing a folder of model files.
// area: llm

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/gguf_writer.hpp"
#include "llm/gguf_meta.hpp"
#include "llm/metadata.hpp"
#include "llm/metadata/gguf_sniff.hpp"
#include "google_figures.hpp"

namespace {

namespace g = quorva::testing::gguf;
namespace fs = std::filesystem;

// A fresh temporary directory, removed with all its files when the object goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself; without a directory the benchmark cannot go
    // on.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces the file if it exists. Binary mode and the explicit length keep zero bytes in the
// header intact.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A header laid out as converters write it: the vocabulary and merges come before the chat template, so
// the reader walks all of them before it has its four values.
std::string large_vocabulary_header(std::uint32_t vocabulary) {
  // One token and one merge per vocabulary entry, each with its number in it, so all strings
  // differ. Full runs use 262144 entries and short ones 1000.
  std::vector<std::string> tokens, merges;
  tokens.reserve(vocabulary);
  merges.reserve(vocabulary);
  for (std::uint32_t i = 0; i < vocabulary; ++i) {
    tokens.push_back("\xE2\x96\x81token" + std::to_string(i));
    merges.push_back("\xE2\x96\x81t oken" + std::to_string(i));
  }
  g::Writer w;
  // The order of the calls matters: the arrays stand between the first keys and the last two, so a
  // reader that wants the template or the parameter count has to get past them.
  w.kv("general.architecture", g::str("gemma3"))
      .kv("general.name", g::str("Gemma 3 27B It"))
      .kv("general.size_label", g::str("27B"))
      .kv("gemma3.context_length", g::u32(131072))
      .kv("gemma3.block_count", g::u32(62))
      .kv("tokenizer.ggml.model", g::str("llama"))
      .kv("tokenizer.ggml.tokens", g::string_array(std::move(tokens)))
      .kv("tokenizer.ggml.scores", g::zero_array(g::F32, vocabulary))
      .kv("tokenizer.ggml.token_type", g::zero_array(g::I32, vocabulary))
      .kv("tokenizer.ggml.merges", g::string_array(std::move(merges)))
      .kv("tokenizer.chat_template", g::str(std::string(6000, 't')))
      .kv("general.parameter_count", g::u64(27'009'000'000));
  return w.bytes();
}

// Times one read of the header from disk, opening the file included. The file is written once
// before the loop, so later reads will normally come from the page cache.
void BM_ReadKeptKeysLargeVocabulary(benchmark::State& state) {
  ScratchDir dir;
  const auto path = dir.path() / "gemma-3-27b-it-Q4_K_M.gguf";
  write(path, large_vocabulary_header(quorva::bench::pick(262'144u, 1000u)));
  state.counters["header_mib"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  for (auto _ : state) {
    auto meta = quorva::llm::gguf_meta::read_gguf_metadata(path);
    // The parameter count is the last key written, so having it shows that the reader got through
    // the whole header. An error set here turns into a FIGURE-ERROR line and a failing exit code.
    if (!meta || !meta->parameter_count) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_ReadKeptKeysLargeVocabulary)->Unit(benchmark::kMillisecond);

// 50 model files whose heads are full mebibytes of vocabulary.
struct ModelFolder {
  ScratchDir dir;
  std::vector<fs::path> files;
  ModelFolder() {
    // Built once and written to all the files, so each of them says gemma3 inside, whatever its
    // name says.
    const std::string header = large_vocabulary_header(quorva::bench::pick(40'000u, 1000u));
    const char* names[] = {"Qwen2.5-7B-Instruct-Q4_K_M", "gemma-3-4b-it-Q8_0", "Llama-3.1-8B-Instruct-IQ4_XS",
                           "Mistral-7B-Instruct-v0.3-Q5_K_M", "phi-4-Q6_K"};
    for (int i = 0; i < 50; ++i) {
      // The five names repeat, and the index keeps the paths apart: file 7 takes names[2] and
      // becomes Llama-3.1-8B-Instruct-IQ4_XS-7.gguf.
      files.push_back(dir.path() / (std::string(names[i % 5]) + "-" + std::to_string(i) + ".gguf"));
      write(files.back(), header);
    }
  }
};

// One iteration describes the whole folder, so the time is for 50 files and not for one.
void BM_DescribeFiftyModelsOneHeadRead(benchmark::State& state) {
  ModelFolder folder;
  for (auto _ : state) {
    for (const auto& path : folder.files) {
      const auto head = quorva::llm::metadata::gguf_sniff::read_head(path);
      // The view is made from the head, which stays alive until the parse is done. If the head
      // cannot be read, the parse still runs, without a view.
      const auto view = head ? std::optional<quorva::llm::metadata::gguf_sniff::HeadView>(*head) : std::nullopt;
      benchmark::DoNotOptimize(
          quorva::llm::metadata::parse_model_metadata(path, std::nullopt, quorva::llm::metadata::FileRead{view, {}}));
    }
  }
}
BENCHMARK(BM_DescribeFiftyModelsOneHeadRead)->Unit(benchmark::kMillisecond);

}  // namespace
