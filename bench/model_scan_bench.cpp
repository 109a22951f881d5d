// A full scan of a model folder of 50 models, as the model-list watcher runs it every 10 s (target: under
// 150 ms warm). Every model file is a sparse 2 GiB file, so each head read is a full mebibyte.
// area: llm

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/support/gguf_writer.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "google_figures.hpp"

namespace {

namespace g = quorva::testing::gguf;
namespace fs = std::filesystem;
namespace sidecar = quorva::llm::server::sidecar;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-bench-XXXXXX").string();
    // mkdtemp creates the directory and overwrites the X characters in place, so tmpl holds the
    // real name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    // With an error code remove_all reports a failed deletion there instead of throwing, which
    // would end the program from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_model(const fs::path& path, const std::string& arch, bool vision) {
  g::Writer w;
  w.kv("general.architecture", g::str(arch))
      .kv("general.name", g::str("Bench-Model"))
      .kv("general.size_label", g::str("7B"))
      .kv("general.file_type", g::u32(15))
      .kv(arch + ".context_length", g::u32(32768))
      .kv(arch + ".block_count", g::u32(32))
      .kv(arch + ".attention.head_count", g::u32(32))
      .kv(arch + ".embedding_length", g::u32(4096))
      .kv("tokenizer.chat_template", g::str(std::string(4000, 't')));
  if (vision) w.kv(arch + ".vision.block_count", g::u32(27));
  const std::string bytes = w.bytes();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Extends the file to 2,147,483,648 bytes without writing them; where sparse files are supported
  // the tail takes no disk blocks and reads as zeros. The ull suffix is needed because the value
  // does not fit a 32-bit int.
  fs::resize_file(path, 2ull << 30);
}

void BM_ScanFiftyModels(benchmark::State& state) {
  ScratchDir dir;
  for (int i = 0; i < 50; ++i) {
    const std::string stem = "model-" + std::to_string(i) + "-7B-Instruct-Q4_K_M";
    const fs::path path = dir.path() / (stem + ".gguf");
    // Indexes 0, 3, up to 48 give 17 "qwen2" models; the other 33 are "llama".
    write_model(path, i % 3 == 0 ? "qwen2" : "llama", false);
    if (i >= 45) continue;  // no sidecar
    sidecar::ModelSidecar s;
    // For i = 7 this yields the very id that the timed scan passes as its second argument.
    s.id = "owner-repo-" + stem + ".gguf";
    s.repo = "owner/repo-" + std::to_string(i);
    s.user_label = "Model " + std::to_string(i);
    // The first five models also get a projector file, so the folder holds 55 .gguf files, while
    // the check below accepts a scan only if it lists 50: projectors must not appear as models.
    if (i < 5) {
      const fs::path proj = dir.path() / ("mmproj-model-" + std::to_string(i) + "-7B-Instruct-f16.gguf");
      write_model(proj, "clip", true);
      s.mmproj_path = proj;
    }
    if (!sidecar::write_sidecar(path, s)) std::abort();
  }
  const std::vector<fs::path> dirs{dir.path()};
  // Besides checking the list, this untimed scan reads the files once, so the timed ones can find
  // them in the page cache.
  if (quorva::llm::server::scan::scan_models_dirs(dirs).size() != 50) std::abort();  // warm-up
  for (auto _ : state) {
    auto list = quorva::llm::server::scan::scan_models_dirs(dirs, std::string("owner-repo-model-7-7B-Instruct-Q4_K_M.gguf"));
    // Keeps the compiler from dropping a result that is not otherwise used.
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ScanFiftyModels)->Unit(benchmark::kMillisecond);
const bool declared =
    quorva::bench::declare({.run = "BM_ScanFiftyModels", .name = "model_scan.fifty_models", .target = "<150"});

}  // namespace
