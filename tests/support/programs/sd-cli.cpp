// A stand-in for stable-diffusion.cpp's `sd-cli`, as the image runner drives it: the real program's flag
// spellings (anything else fails as "unknown argument", exit 1), samplers and schedulers compared exactly,
// INFO lines on standard output and "[ERROR]" lines on standard error, the "\r"-joined progress bar ended by
// one "\n", a real PNG (8-bit RGB, tEXt "parameters") at the -o path, and the real failures on request.
//
// Behaviour (QUORVA_SDCLI_BEHAVIOR, or a line "quorva.sdcli.behavior=<mode>" in the first 4 KiB of the -m /
// --diffusion-model file, which wins so that one run serves good and failing models):
//   ok                 load, sample, write the PNG, exit 0 (the default)
//   oom                "[ERROR]" allocation failures on stderr, exit 1
//   oom_segv           dies by SIGSEGV after loading, without a word
//   assert             an unprefixed "GGML_ASSERT(...) failed" line on stderr, then SIGABRT
//   assert_with_anchor the same, only when a face anchor is given (--photo-maker, --ref-image or
//                      --ip-adapter); otherwise as ok
//   gpu_busy           the Vulkan device-lost text on stderr, exit 1
//   hang               prints nothing at all and never ends
//   silent_after_load  prints the load lines, then nothing, and never ends
//   exit0_no_file      a normal run that writes no file, exit 0
//   file_exit1         writes the PNG, then fails the run, exit 1
// As the real program: a missing model file fails with "new_sd_ctx_t failed" (exit 1); a PhotoMaker prompt
// without the trigger "img" aborts on the conditioner's assertion; "--pm-id-images-dir" that is not a
// directory fails; each "<lora:name:weight>" tag of the prompt loads <lora dir>/<name> (as given, then with
// ".gguf", ".safetensors", ".pt"), a missing one only warned about.
// Other variables:
//   QUORVA_SDCLI_RECORD_FILE  append one JSON line per run: {"argv":[...],"env":{"LD_LIBRARY_PATH":..},
//                             "pid":n}, then one {"lora":"<file>"} line per LoRA file the prompt loaded
//   QUORVA_SDCLI_LOAD_MS      length of the load pause (0); "quorva.sdcli.load_ms=" in the model wins
//   QUORVA_SDCLI_STEP_MS      time of each sampling step (0); "quorva.sdcli.step_ms=" in the model wins

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sd_png.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

void out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void info(const char* file, int line, const std::string& text) {
  out("[INFO ] " + std::string(file) + ":" + std::to_string(line) + " - " + text);
}
void warn(const char* file, int line, const std::string& text) {
  out("[WARN ] " + std::string(file) + ":" + std::to_string(line) + " - " + text);
}
void error(const char* file, int line, const std::string& text) {
  std::fprintf(stderr, "[ERROR] %s:%d - %s\n", file, line, text.c_str());
  std::fflush(stderr);
}
void raw_err(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void usage() {
  out("usage: sd-cli [options]");
  out("");
  out("CLI Options:");
  out("  -o, --output <string>  path to write result image to (default: ./output.png)");
  out("  -M, --mode <string>    run mode, one of [img_gen, vid_gen, upscale, convert] (default: img_gen)");
}

[[noreturn]] void unknown_argument(const std::string& arg) {
  error("common.cpp", 1394, "error: unknown argument: " + arg);
  usage();
  std::exit(1);
}

[[noreturn]] void invalid_parameter(const std::string& arg) {
  error("common.cpp", 1398, "error: invalid parameter for argument: " + arg);
  usage();
  std::exit(1);
}

const std::set<std::string>& sampler_names() {
  static const std::set<std::string> names{"euler",   "euler_a", "heun",    "dpm2",          "dpm++2s_a",
                                           "dpm++2m", "dpm++2mv2", "ipndm", "ipndm_v",       "lcm",
                                           "ddim_trailing", "tcd", "res_multistep", "res_2s"};
  return names;
}
const std::set<std::string>& scheduler_names() {
  static const std::set<std::string> names{"discrete", "karras",      "exponential", "ays",
                                           "gits",     "smoothstep",  "sgm_uniform", "simple",
                                           "kl_optimal", "lcm",       "bong_tangent"};
  return names;
}

// Options that take a value; every other accepted spelling is a switch.
const std::map<std::string, std::string>& valued_options() {
  static const std::map<std::string, std::string> options{
      {"-m", "model"},
      {"--model", "model"},
      {"--diffusion-model", "diffusion_model"},
      {"--vae", "vae"},
      {"--clip_l", "clip_l"},
      {"--clip_g", "clip_g"},
      {"--t5xxl", "t5xxl"},
      {"--clip_vision", "clip_vision"},
      {"--lora-model-dir", "lora_dir"},
      {"-p", "prompt"},
      {"--prompt", "prompt"},
      {"-n", "negative"},
      {"--negative-prompt", "negative"},
      {"-W", "width"},
      {"--width", "width"},
      {"-H", "height"},
      {"--height", "height"},
      {"--steps", "steps"},
      {"--cfg-scale", "cfg"},
      {"--sampling-method", "sampler"},
      {"--scheduler", "scheduler"},
      {"-s", "seed"},
      {"--seed", "seed"},
      {"-o", "output"},
      {"--output", "output"},
      {"--photo-maker", "photo_maker"},
      {"--pm-id-images-dir", "pm_dir"},
      {"--pm-style-strength", "pm_strength"},
      {"--ip-adapter", "ip_adapter"},
      {"--ip-adapter-image", "ip_adapter_image"},
      {"--ip-adapter-strength", "ip_adapter_strength"},
      {"-r", "ref_image"},
      {"--ref-image", "ref_image"},
      {"--clip-skip", "clip_skip"},
      {"-t", "threads"},
      {"--threads", "threads"},
      {"-M", "mode"},
      {"--mode", "mode"},
  };
  return options;
}
const std::set<std::string>& switches() {
  static const std::set<std::string> names{"--diffusion-fa", "--fa",    "--vae-tiling", "--offload-to-cpu",
                                           "--clip-on-cpu",  "-v",      "--verbose",    "--color",
                                           "--disable-image-metadata"};
  return names;
}

// "key=value" lines of the model file's head: the markers a test writes into its fixture.
std::map<std::string, std::string> model_markers(const std::string& path) {
  std::map<std::string, std::string> markers;
  std::ifstream in(path, std::ios::binary);
  if (!in) return markers;
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    constexpr std::string_view kPrefix = "quorva.sdcli.";
    if (line.starts_with(kPrefix)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) markers[line.substr(kPrefix.size(), eq - kPrefix.size())] = line.substr(eq + 1);
    }
    pos = end + 1;
  }
  return markers;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

void append_record(const json& line) {
  const char* path = std::getenv("QUORVA_SDCLI_RECORD_FILE");
  if (path == nullptr || *path == '\0') return;
  std::ofstream rec(path, std::ios::app);
  rec << line.dump() << "\n";
}

// The bar of the real program: "\r" + "  |" + 50 cells + "|" + " i/n - speed" + "\033[K", "\n" after the
// last step only.
void draw_bar(int step, int steps, double seconds) {
  std::string cells(50, ' ');
  const int done = steps > 0 ? step * 50 / steps : 50;
  for (int i = 0; i < done && i < 50; ++i) cells[static_cast<std::size_t>(i)] = '=';
  if (done < 50) cells[static_cast<std::size_t>(done)] = '>';
  char speed[32];
  if (seconds < 1.0 && seconds > 0.0)
    std::snprintf(speed, sizeof speed, "%.2fit/s", 1.0 / seconds);
  else
    std::snprintf(speed, sizeof speed, "%.2fs/it", seconds);
  std::printf("\r  |%s| %i/%i - %s\033[K%s", cells.c_str(), step, steps, speed, step == steps ? "\n" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  {
    json record;
    record["argv"] = json::array();
    for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = json::object();
    if (const char* ld = std::getenv("LD_LIBRARY_PATH")) record["env"]["LD_LIBRARY_PATH"] = ld;
    record["pid"] = ::getpid();
    append_record(record);
  }

  std::map<std::string, std::string> opt;
  std::set<std::string> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    }
    if (arg == "--version") {
      out("stable-diffusion.cpp version master-0a565f2, commit 0a565f2");
      return 0;
    }
    if (switches().contains(arg)) {
      flags.insert(arg);
      continue;
    }
    const auto it = valued_options().find(arg);
    if (it == valued_options().end()) unknown_argument(arg);
    if (i + 1 >= argc) invalid_parameter(arg);
    opt[it->second] = argv[++i];
  }

  auto number = [&](const char* key, long fallback, const char* flag) -> long {
    const auto it = opt.find(key);
    if (it == opt.end()) return fallback;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || errno != 0) invalid_parameter(flag);
    return v;
  };
  const long width = number("width", 512, "--width");
  const long height = number("height", 512, "--height");
  const long steps = number("steps", 20, "--steps");
  const long seed = number("seed", 42, "--seed");
  if (opt.contains("cfg")) {
    char* end = nullptr;
    (void)std::strtod(opt["cfg"].c_str(), &end);
    if (end == opt["cfg"].c_str() || *end != '\0') invalid_parameter("--cfg-scale");
  }
  if (opt.contains("sampler") && !sampler_names().contains(opt["sampler"])) {
    error("common.cpp", 1210, "error: invalid sample method " + opt["sampler"]);
    return 1;
  }
  if (opt.contains("scheduler") && !scheduler_names().contains(opt["scheduler"])) {
    error("common.cpp", 1226, "error: invalid scheduler " + opt["scheduler"]);
    return 1;
  }
  if (width <= 0 || height <= 0) {
    error("common.cpp", 1502, "error: the width and height must be positive");
    return 1;
  }
  if (!opt.contains("prompt")) {
    error("common.cpp", 1490, "error: the following arguments are required: prompt");
    return 1;
  }
  const std::string model = opt.contains("model") ? opt["model"] : opt["diffusion_model"];
  if (model.empty()) {
    error("common.cpp", 1486, "error: the following arguments are required: model_path");
    return 1;
  }
  if (opt.contains("ip_adapter") && !opt.contains("clip_vision")) {
    error("common.cpp", 1512, "error: --ip-adapter requires --clip_vision");
    return 1;
  }
  if (opt.contains("pm_dir") && !fs::is_directory(opt["pm_dir"])) {
    error("main.cpp", 402, "'" + opt["pm_dir"] + "' is not a valid directory");
    return 1;
  }

  const auto markers = model_markers(model);
  auto setting = [&](const char* marker, const char* variable, const std::string& fallback) {
    const auto it = markers.find(marker);
    return it != markers.end() ? it->second : env_or(variable, fallback);
  };
  const std::string behavior = setting("behavior", "QUORVA_SDCLI_BEHAVIOR", "ok");
  const long load_ms = std::strtol(setting("load_ms", "QUORVA_SDCLI_LOAD_MS", "0").c_str(), nullptr, 10);
  const long step_ms = std::strtol(setting("step_ms", "QUORVA_SDCLI_STEP_MS", "0").c_str(), nullptr, 10);

  if (behavior == "hang") sleep_forever();

  std::string prompt = opt["prompt"];
  info("main.cpp", 455, "loading model from '" + model + "'");
  if (!fs::is_regular_file(model)) {
    warn("model.cpp", 1102, "file " + model + " not found");
    error("stable-diffusion.cpp", 240, "init model loader from file failed: '" + model + "'");
    info("main.cpp", 520, "new_sd_ctx_t failed");
    return 1;
  }
  info("model.cpp", 1140, "load " + model + " using safetensors format");
  sleep_ms(load_ms);
  info("stable-diffusion.cpp", 566, "total params memory size = 2231.56MB (VRAM 2231.56MB, RAM 0.00MB)");
  if (behavior == "silent_after_load") sleep_forever();
  if (behavior == "oom") {
    error("ggml_extend.hpp", 1392, "unet alloc params backend buffer failed, num_tensors = 1680");
    error("ggml_extend.hpp", 72, "CUDA error: cudaMalloc failed: out of memory");
    info("main.cpp", 520, "new_sd_ctx_t failed");
    return 1;
  }
  if (behavior == "oom_segv") {
    std::fflush(nullptr);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (behavior == "gpu_busy") {
    error("ggml_extend.hpp", 72, "ggml_vulkan: Device lost: VK_ERROR_DEVICE_LOST");
    return 1;
  }

  // LoRA tags: joined to the directory as given (so "../" leaves it), then tried with the extensions.
  if (opt.contains("lora_dir")) {
    std::string kept;
    std::size_t pos = 0;
    while (true) {
      const auto open = prompt.find("<lora:", pos);
      if (open == std::string::npos) break;
      const auto close = prompt.find('>', open);
      if (close == std::string::npos) break;
      const std::string body = prompt.substr(open + 6, close - open - 6);
      const auto colon = body.find(':');
      kept += prompt.substr(pos, open - pos);
      pos = close + 1;
      if (colon == std::string::npos || colon == 0) continue;
      const std::string name = body.substr(0, colon);
      const fs::path base = fs::path(name).is_absolute() ? fs::path(name) : fs::path(opt["lora_dir"]) / name;
      std::optional<fs::path> found;
      for (const char* ext : {"", ".gguf", ".safetensors", ".pt"}) {
        fs::path candidate = base;
        candidate += ext;
        if (fs::is_regular_file(candidate)) {
          found = candidate;
          break;
        }
      }
      if (found) {
        info("stable-diffusion.cpp", 930, "loading lora from '" + found->string() + "'");
        append_record(json{{"lora", found->string()}});
      } else {
        warn("stable-diffusion.cpp", 925, "can not found lora " + name);
      }
    }
    kept += prompt.substr(pos);
    prompt = kept;
  }

  info("stable-diffusion.cpp", 1397, "sampling using " + (opt.contains("sampler") ? opt["sampler"] : "euler_a") +
                                         " method");
  info("stable-diffusion.cpp", 1420, "generating image: 1/1 - seed " + std::to_string(seed));
  if (opt.contains("photo_maker") && prompt.find("img") == std::string::npos) {
    raw_err("/build/stable-diffusion.cpp/conditioner.hpp:271: GGML_ASSERT(it != tokens.end()) failed");
    std::fflush(nullptr);
    std::abort();
  }
  const bool anchored = opt.contains("photo_maker") || opt.contains("ref_image") || opt.contains("ip_adapter");
  if (behavior == "assert" || (behavior == "assert_with_anchor" && anchored)) {
    raw_err("/build/stable-diffusion.cpp/ggml/src/ggml.c:1576: GGML_ASSERT(obj_new) failed");
    std::fflush(nullptr);
    std::abort();
  }

  const auto t0 = std::chrono::steady_clock::now();
  for (long step = 1; step <= steps; ++step) {
    const auto s0 = std::chrono::steady_clock::now();
    sleep_ms(step_ms);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    draw_bar(static_cast<int>(step), static_cast<int>(steps), took);
  }
  const double sampled = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char line[96];
  std::snprintf(line, sizeof line, "sampling completed, taking %.2fs", sampled);
  info("stable-diffusion.cpp", 1520, line);
  info("stable-diffusion.cpp", 1540, "decoding 1 latents");
  std::snprintf(line, sizeof line, "generate_image completed in %.2fs", sampled);
  info("stable-diffusion.cpp", 1610, line);

  if (behavior == "exit0_no_file") return 0;

  fs::path output = opt.contains("output") ? fs::path(opt["output"]) : fs::path("./output.png");
  std::string ext = output.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") output += ".png";
  std::error_code ec;
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
  if (ec) {
    error("main.cpp", 610, "failed to create directory '" + output.parent_path().string() + "': " + ec.message());
    return 1;
  }
  std::string parameters = prompt;
  if (opt.contains("negative") && !opt["negative"].empty()) parameters += "\nNegative prompt: " + opt["negative"];
  parameters += "\nSteps: " + std::to_string(steps) + ", CFG scale: " + (opt.contains("cfg") ? opt["cfg"] : "7") +
                ", Seed: " + std::to_string(seed) + ", Size: " + std::to_string(width) + "x" +
                std::to_string(height) + ", Model: " + fs::path(model).filename().string() +
                ", RNG: cuda, Sampler: " + (opt.contains("sampler") ? opt["sampler"] : "euler_a") +
                ", Version: stable-diffusion.cpp";
  {
    std::ofstream png(output, std::ios::binary | std::ios::trunc);
    const std::string bytes = quorva::testing::sd_png::encode(static_cast<std::uint32_t>(width),
                                                              static_cast<std::uint32_t>(height), parameters);
    png.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!png) {
      error("main.cpp", 640, "save result image to '" + output.string() + "' failed");
      return 1;
    }
  }
  if (behavior == "file_exit1") {
    error("main.cpp", 646, "generate failed");
    return 1;
  }
  info("main.cpp", 650, "save result image 0 to '" + output.string() + "' (success)");
  info("main.cpp", 655, "1/1 images saved");
  return 0;
}
