// Reading and converting one catalog model answer near the 4 MiB cap (many versions, ten sample images each
// with generation parameters): target under 50 ms. Before the timings, one capped 4 MiB fetch from the
// catalog stand-in (run in a child process so its own buffers do not count) reports the peak RSS growth of
// the fetching process: expected about 4 MiB plus one chunk.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "civitai/asset.hpp"
#include "civitai/client.hpp"
#include "support/fake_civitai.hpp"

namespace {

using namespace quorva;
using nlohmann::json;

// Builds one version with deliberately uneven data, so the reader meets more than one shape:
// nsfwLevel cycles through 1, 2, 4, 8 and 16, the last image is a video, and Steps alternates
// between the string "28" and the number 30. The values depend only on id, so each run gets the
// same answer.
json version(std::uint64_t id) {
  json images = json::array();
  for (int i = 0; i < 10; ++i)
    images.push_back({{"id", id * 100 + i},
                      {"url", "https://image.civitai.com/xG1nkqKTMzGDvpLrqFT7WA/5f0c3a1e-" + std::to_string(id) +
                                  "-" + std::to_string(i) + "/original=true/" + std::to_string(i) + ".jpeg"},
                      {"nsfwLevel", 1 << (i % 5)},
                      {"width", 832},
                      {"height", 1216},
                      {"hash", "U8Ec;o00~p9F-;IU%MRj"},
                      {"type", i == 9 ? "video" : "image"},
                      {"meta",
                       {{"prompt", "masterpiece, best quality, 1girl, solo, looking at viewer, outdoors, sky"},
                        {"Negative prompt", "lowres, bad anatomy, bad hands, text, error"},
                        {"Sampler", i % 3 ? "DPM++ 2M Karras" : "Euler a"},
                        {"Steps", i % 2 ? json(30) : json("28")},
                        {"CFG scale", 7 - (i % 2) * 0.5},
                        {"Clip skip", 2},
                        {"Seed", 123456789 + i},
                        {"Size", "832x1216"},
                        {"Model hash", "a5f58eb1c3"}}}});
  json files = json::array();
  for (int f = 0; f < 2; ++f)
    files.push_back({{"id", id * 10 + f},
                     {"name", "model_v" + std::to_string(id) + (f ? "_fp32" : "") + ".safetensors"},
                     {"type", "Model"},
                     {"sizeKB", 6775430.35 * (f + 1)},
                     {"metadata", {{"format", "SafeTensor"}, {"size", "pruned"}, {"fp", f ? "fp32" : "fp16"}}},
                     {"hashes", {{"AutoV2", "A5F58EB1C3"}, {"SHA256", std::string(64, 'A')}, {"CRC32", "DAEE95B7"}}},
                     {"downloadUrl", "https://civitai.com/api/download/models/" + std::to_string(id)}});
  return {{"id", id},
          {"name", "v" + std::to_string(id)},
          {"baseModel", "Illustrious"},
          {"trainedWords", {"trigger one", " trigger two "}},
          {"files", files},
          {"images", images}};
}

// A model answer of a little under `limit` bytes.
std::string model_answer(std::size_t limit) {
  json model = {{"id", 1},
                {"name", "Bench model"},
                {"type", "Checkpoint"},
                {"tags", {"anime", "base model"}},
                {"creator", {{"username", "someone"}, {"image", nullptr}}},
                {"stats", {{"downloadCount", 1000}, {"rating", 4.8}, {"thumbsUpCount", 10}}},
                {"allowCommercialUse", {"Image", "RentCivit"}},
                {"modelVersions", json::array()}};
  // The skeleton is measured once and each version's length is added to it, which avoids
  // serializing the growing model again for every version.
  std::size_t size = model.dump().size();
  for (std::uint64_t id = 1;; ++id) {
    json v = version(id);
    // The extra byte is the comma between array elements. The first version needs none, so the
    // running size is one more than the real length once a version is in, and the result stays
    // below the limit.
    const std::size_t add = v.dump().size() + 1;
    // Checked before the version is added, so the one that would pass the limit is dropped and the
    // loop ends.
    if (size + add > limit) break;
    model["modelVersions"].push_back(std::move(v));
    size += add;
  }
  return model.dump();
}

void BM_ReadAndConvertModelAnswer(benchmark::State& state) {
  const std::string body = model_answer(civitai::client::kBodyCap);
  std::size_t versions = 0;
  for (auto _ : state) {
    // Parsed afresh in every iteration, because the conversion below moves the versions out of raw
    // and leaves nothing to reuse.
    auto raw = civitai::client::parse_civitai_json<civitai::asset::RawModelDetails>(body, "model_details");
    if (!raw) {
      state.SkipWithError("the answer did not read");
      return;
    }
    std::vector<civitai::asset::CivitaiVersion> out;
    out.reserve(raw->model_versions.size());
    for (auto& v : raw->model_versions) out.push_back(civitai::asset::version_from_raw(std::move(v)));
    versions = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  state.counters["versions"] = static_cast<double>(versions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadAndConvertModelAnswer)->Unit(benchmark::kMillisecond);

// The strict JSON parse alone, for comparison: the share of the above that is the shared reader's.
void BM_ParseOnly(benchmark::State& state) {
  // The same body as in the benchmark above, so the two times can be compared directly.
  const std::string body = model_answer(civitai::client::kBodyCap);
  for (auto _ : state) {
    auto node = storage::json::parse(body);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// Returns the number after a field at the start of a line, in KiB, or -1 if no line starts with
// it. The caller includes the colon: for "VmHWM:" and a line ending in "5120 kB", stol skips the
// blanks, stops before the unit and gives 5120.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

void report_fetch_rss() {
  int ready[2];
  if (::pipe(ready) != 0) return;
  // The child runs the server and sends its port back through the pipe, then sleeps until the
  // parent's SIGTERM.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    testing::FakeCivitai fake;
    fake.trouble("/api/v1/model-versions/1", testing::FakeCivitai::Trouble::body_at_cap);
    const std::uint16_t port = fake.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
    ::pause();
    // _exit skips the exit handlers and the stdio buffers that the child inherited from the
    // parent.
    _exit(0);
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  // Blocks until the child has its port. The parent's copy of the write end is already closed, so
  // if the child dies first this sees end of file instead of waiting forever.
  if (::read(ready[0], &port, sizeof port) != sizeof port) return;
  ::close(ready[0]);

  civitai::Endpoints e;
  e.allow_loopback_http = true;
  const auto options = e.client(e.short_total);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // Warm up the HTTP layer first so its own start-up does not count.
  (void)civitai::client::fetch_capped_json_blocking(options, origin + "/api/v1/model-versions/2514310");
  // The temporary stream is destroyed at the end of this statement, which flushes the write, so
  // the reset has happened before the peak is read below.
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = status_kib("VmHWM:");
  // The body stays alive until both figures are read, so the held RSS includes it. A peak of
  // 24,200 KiB against 20,000 before would be reported as a growth of 4,200.
  auto body = civitai::client::fetch_capped_json_blocking(options, origin + "/api/v1/model-versions/1");
  const long peak = status_kib("VmHWM:");
  const long held = status_kib("VmRSS:");
  std::printf("capped fetch of %zu bytes: peak RSS growth %ld KiB, RSS while held %ld KiB (cap 4096 KiB)\n",
              body ? body->size() : 0, peak - before, held - before);
  std::fflush(stdout);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the benchmarks, since memory they had freed could be reused by the fetch and hide
  // its growth. It also forks before the library has been set up.
  report_fetch_rss();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
