// A stand-in for stable-diffusion.cpp's `sd-server`, as the resident image lane drives it: its flags, the
// model load before the port opens (connections are refused meanwhile), "listening on: <ip>:<port>", the
// WebUI routes the lane uses (samplers, options, loras, txt2img) with their 400/500 texts, one generation at
// a time, steps clamped to 100, LoRAs accepted only as the LoRA list names them (the list is read again only
// on GET /sdapi/v1/loras), images as padded base64 PNGs (RGB, tEXt "parameters"), and no signal handler: a
// SIGTERM or SIGKILL ends it at once.
//
// Behaviour: a line "quorva.standin.behavior=<mode>" in the model file (-m or --diffusion-model) wins over
// QUORVA_STANDIN_BEHAVIOR, so one run serves good and failing models:
//   ok           load, then serve (the default)
//   load_fail    "new_sd_ctx_t failed", exit 1, never listens (a missing model file does the same)
//   hang         never finish loading: the port never opens
//   unready      after the load, answer 503 on every route for QUORVA_STANDIN_UNREADY_MS (or the model
//                line "quorva.standin.unready_ms=<n>"), then serve
//   oom          txt2img answers 500 {"error":"server_error","message":"generate_image returned no results"}
//                (the real server never names out-of-memory in a body)
//   oom_crash    txt2img kills the server with SIGSEGV mid-request (the client sees a dropped connection)
//   reply        txt2img answers QUORVA_STANDIN_REPLY_STATUS (200) with QUORVA_STANDIN_REPLY_BODY verbatim
// Other variables (model lines "quorva.standin.<name>=<n>" win for load_ms and step_ms):
//   QUORVA_STANDIN_RECORD_FILE   {"argv":[...],"env":{"LD_LIBRARY_PATH":...},"pid":n} written at start
//   QUORVA_STANDIN_REQUEST_LOG   each txt2img request appended as one JSON line, with "steps_used"
//   QUORVA_STANDIN_LOAD_MS       how long loading takes (0)
//   QUORVA_STANDIN_STEP_MS       time per sampling step (0)
//   QUORVA_STANDIN_IMAGES        images per reply (1)

#include <httplib.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

void log_line(const char* level, int line, const std::string& message) {
  FILE* out = std::strcmp(level, "ERROR") == 0 ? stderr : stdout;
  std::fprintf(out, "[%-5s] main.cpp:%-4d - %s\n", level, line, message.c_str());
  std::fflush(out);
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

// "quorva.standin.<key>=<value>" lines from the head of the model file.
std::map<std::string, std::string> model_markers(const fs::path& model) {
  std::map<std::string, std::string> out;
  std::ifstream in(model, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  constexpr std::string_view kPrefix = "quorva.standin.";
  std::size_t at = 0;
  while ((at = head.find(kPrefix, at)) != std::string::npos) {
    const std::size_t eq = head.find('=', at);
    if (eq == std::string::npos) break;
    std::size_t end = eq + 1;
    while (end < head.size() && head[end] != '\n' && head[end] != '\r' && head[end] != '\0') ++end;
    out[head.substr(at + kPrefix.size(), eq - at - kPrefix.size())] = head.substr(eq + 1, end - eq - 1);
    at = end;
  }
  return out;
}

// PNG: signature, IHDR (8-bit RGB), one tEXt "parameters", IDAT (zlib, stored blocks), IEND.
std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFFU] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  png += typed;
  put32(png, crc32(typed));
}

std::string make_png(std::uint32_t width, std::uint32_t height, std::int64_t seed, const std::string& parameters) {
  const std::size_t row = 1 + static_cast<std::size_t>(width) * 3;
  std::string raw(static_cast<std::size_t>(height) * row, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    char* p = raw.data() + y * row + 1;
    for (std::uint32_t x = 0; x < width; ++x) {
      *p++ = static_cast<char>((x + static_cast<std::uint64_t>(seed)) & 0xFF);
      *p++ = static_cast<char>(y & 0xFF);
      *p++ = static_cast<char>((x ^ y) & 0xFF);
    }
  }
  std::string z = "\x78\x01";
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  // Sums reduced every 5552 bytes, as zlib does, so they never overflow.
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t end = std::min(raw.size(), at + 5552);
    for (; at < end; ++at) {
      a += static_cast<unsigned char>(raw[at]);
      b += a;
    }
    a %= 65521U;
    b %= 65521U;
  }
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>((n >> 8) & 0xFF);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  put32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "tEXt", std::string("parameters") + '\0' + parameters);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Options {
  std::string model;
  bool model_is_diffusion = false;
  std::string vae, clip_l, t5xxl, photo_maker, lora_dir;
  std::string listen_ip = "127.0.0.1";
  int listen_port = 1234;
};

const std::set<std::string> kValueFlags{
    "-m", "--model", "--diffusion-model", "--vae", "--clip_l", "--clip_g", "--t5xxl", "--clip_vision",
    "--lora-model-dir", "--photo-maker", "-l", "--listen-ip", "--listen-port", "--serve-html-path",
    "--png-compression-level", "-t", "--threads", "-p", "--prompt", "-n", "--negative-prompt", "-W", "--width",
    "-H", "--height", "--steps", "--cfg-scale", "--sampling-method", "--scheduler", "-s", "--seed",
    "--clip-skip", "--pm-style-strength"};
const std::set<std::string> kSwitches{"--diffusion-fa", "--fa", "--clip-on-cpu", "--vae-tiling",
                                      "--offload-to-cpu", "-v", "--verbose", "--color"};

void usage() {
  std::printf("usage: sd-server [options]\n");
  std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (kSwitches.count(arg) != 0) continue;
    if (kValueFlags.count(arg) == 0) {
      log_line("ERROR", 1245, "error: unknown argument: " + arg);
      usage();
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      log_line("ERROR", 1251, "error: invalid parameter for argument: " + arg);
      usage();
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (arg == "-m" || arg == "--model") o.model = value;
    if (arg == "--diffusion-model") {
      o.model = value;
      o.model_is_diffusion = true;
    }
    if (arg == "--vae") o.vae = value;
    if (arg == "--clip_l") o.clip_l = value;
    if (arg == "--t5xxl") o.t5xxl = value;
    if (arg == "--photo-maker") o.photo_maker = value;
    if (arg == "--lora-model-dir") o.lora_dir = value;
    if (arg == "-l" || arg == "--listen-ip") o.listen_ip = value;
    if (arg == "--listen-port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535) {
        log_line("ERROR", 1251, "error: invalid parameter for argument: " + arg);
        usage();
        return std::nullopt;
      }
      o.listen_port = static_cast<int>(port);
    }
  }
  return o;
}

void write_record(int argc, char** argv) {
  const std::string path = env_or("QUORVA_STANDIN_RECORD_FILE", "");
  if (path.empty()) return;
  json record;
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = json::object();
  if (const char* v = std::getenv("LD_LIBRARY_PATH")) record["env"]["LD_LIBRARY_PATH"] = v;
  record["pid"] = static_cast<long>(::getpid());
  std::ofstream(path) << record.dump() << "\n";
}

bool lora_file(const fs::path& p) {
  static const std::set<std::string> kExt{".safetensors", ".ckpt", ".pt", ".gguf", ".bin"};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return kExt.count(ext) != 0;
}

// The server's LoRA list: relative paths under the LoRA folder, extension included.
json list_loras(const std::string& dir) {
  json out = json::array();
  if (dir.empty()) return out;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && lora_file(it->path())) found.push_back(fs::relative(it->path(), dir, ec));
  }
  std::sort(found.begin(), found.end());
  for (const auto& rel : found) out.push_back({{"name", rel.stem().string()}, {"path", rel.generic_string()}});
  return out;
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", message}}.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  write_record(argc, argv);
  auto options = parse(argc, argv);
  if (!options) return 1;
  if (options->model.empty()) {
    log_line("ERROR", 1302, "error: the following arguments are required: model_path/diffusion_model");
    usage();
    return 1;
  }

  const auto markers = model_markers(options->model);
  auto marker_or_env = [&](const char* key, const char* env, const std::string& fallback) {
    auto it = markers.find(key);
    return it != markers.end() ? it->second : env_or(env, fallback);
  };
  const std::string behavior = marker_or_env("behavior", "QUORVA_STANDIN_BEHAVIOR", "ok");
  const long load_ms = std::strtol(marker_or_env("load_ms", "QUORVA_STANDIN_LOAD_MS", "0").c_str(), nullptr, 10);
  const long step_ms = std::strtol(marker_or_env("step_ms", "QUORVA_STANDIN_STEP_MS", "0").c_str(), nullptr, 10);
  const long unready_ms =
      std::strtol(marker_or_env("unready_ms", "QUORVA_STANDIN_UNREADY_MS", "0").c_str(), nullptr, 10);

  log_line("INFO ", 1320, "loading model from '" + options->model + "'");
  std::error_code ec;
  if (!fs::is_regular_file(options->model, ec)) {
    log_line("WARN ", 1322, "file " + options->model + " not found");
    log_line("ERROR", 1323, "init model loader from file failed: '" + options->model + "'");
    log_line("ERROR", 1330, "new_sd_ctx_t failed");
    return 1;
  }
  for (const auto& part : {options->vae, options->clip_l, options->t5xxl}) {
    if (!part.empty() && !fs::is_regular_file(part, ec)) log_line("WARN ", 1327, "loading vae from '" + part + "' failed");
  }
  if (behavior == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (load_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(load_ms));
  if (behavior == "load_fail") {
    log_line("ERROR", 1323, "get sd version from file failed: '" + options->model + "'");
    log_line("ERROR", 1330, "new_sd_ctx_t failed");
    return 1;
  }
  log_line("INFO ", 1335, "total params memory size = 2048.00MB");

  httplib::Server server;
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would share a port another server holds.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  std::mutex generation;
  std::mutex lora_cache_mutex;
  json lora_cache = json::array();
  const auto listening_at = Clock::now();
  const std::string model_stem = fs::path(options->model).stem().string();

  server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    if (behavior == "unready" && Clock::now() - listening_at < std::chrono::milliseconds(unready_ms)) {
      res.status = 503;
      res.set_content("{\"error\":\"loading\"}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/sdapi/v1/samplers", [](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const char* name : {"default", "euler", "euler_a", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2",
                             "ipndm", "ipndm_v", "lcm", "ddim_trailing", "tcd"}) {
      out.push_back({{"name", name}, {"aliases", json::array({name})}, {"options", json::object()}});
    }
    res.set_content(out.dump(), "application/json");
  });
  server.Get("/sdapi/v1/options", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"samples_format", "png"}, {"sd_model_checkpoint", model_stem}}.dump(), "application/json");
  });
  server.Get("/sdapi/v1/loras", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(lora_cache_mutex);
    lora_cache = list_loras(options->lora_dir);
    res.set_content(lora_cache.dump(), "application/json");
  });
  server.Post("/sdapi/v1/txt2img", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty()) return reply_error(res, 400, "empty body");
    json body;
    try {
      body = json::parse(req.body);
      if (!body.is_object()) throw std::runtime_error("[json.exception.type_error.302] type must be object");
      const std::string prompt = body.value("prompt", std::string());
      if (prompt.empty()) return reply_error(res, 400, "prompt required");
      const int width = body.value("width", 512);
      const int height = body.value("height", 512);
      if (width <= 0 || height <= 0) return reply_error(res, 400, "width and height must be positive");
      if (body.contains("lora")) {
        std::lock_guard lk(lora_cache_mutex);
        for (const auto& entry : body["lora"]) {
          if (!entry.contains("path") || !entry["path"].is_string()) return reply_error(res, 400, "lora.path required");
          const std::string path = entry["path"].get<std::string>();
          const bool known = std::any_of(lora_cache.begin(), lora_cache.end(),
                                         [&](const json& l) { return l["path"] == path; });
          if (!known) return reply_error(res, 400, "invalid lora path: " + path);
        }
      }
      const int steps = std::clamp(body.value("steps", 20), 1, 100);
      const std::int64_t seed = body.value("seed", static_cast<std::int64_t>(42));
      const double cfg = body.value("cfg_scale", 7.0);

      std::lock_guard one_at_a_time(generation);
      const std::string log_path = env_or("QUORVA_STANDIN_REQUEST_LOG", "");
      if (!log_path.empty()) {
        json logged = body;
        logged["steps_used"] = steps;
        std::ofstream(log_path, std::ios::app) << logged.dump() << "\n";
      }
      if (step_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step_ms * steps));
      if (behavior == "oom_crash") {
        log_line("ERROR", 72, "CUDA error: out of memory");
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
      }
      if (behavior == "oom") {
        log_line("ERROR", 72, "cudaMalloc failed: out of memory");
        res.status = 500;
        res.set_content(json{{"error", "generate_image returned no results"}}.dump(), "application/json");
        return;
      }
      if (behavior == "reply") {
        res.status = static_cast<int>(env_number("QUORVA_STANDIN_REPLY_STATUS", 200));
        res.set_content(env_or("QUORVA_STANDIN_REPLY_BODY", ""), "application/json");
        return;
      }
      std::ostringstream params;
      params << prompt << "\n";
      if (body.contains("negative_prompt") && body["negative_prompt"].is_string() &&
          !body["negative_prompt"].get<std::string>().empty())
        params << "Negative prompt: " << body["negative_prompt"].get<std::string>() << "\n";
      params << "Steps: " << steps << ", CFG scale: " << cfg << ", Seed: " << seed << ", Size: " << width << "x"
             << height << ", Model: " << model_stem << ", Version: stable-diffusion.cpp";
      const std::string png = make_png(static_cast<std::uint32_t>(std::min(width, 4096)),
                                       static_cast<std::uint32_t>(std::min(height, 4096)), seed, params.str());
      // Written by hand: the images are long plain strings, and the parameters echo the request.
      std::string reply = "{\"images\":[";
      const long count = std::max(1L, env_number("QUORVA_STANDIN_IMAGES", 1));
      for (long i = 0; i < count; ++i) {
        if (i > 0) reply += ',';
        reply += '"';
        reply += base64(i == 0 ? png : png + std::string(1, '\0'));
        reply += '"';
      }
      reply += "],\"parameters\":" + body.dump() + ",\"info\":\"\"}";
      res.set_content(std::move(reply), "application/json");
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(json{{"error", "server_error"}, {"message", e.what()}}.dump(), "application/json");
    }
  });

  log_line("INFO ", 1398, "listening on: " + options->listen_ip + ":" + std::to_string(options->listen_port));
  // As the real program: a port that cannot be taken ends it with exit 0.
  server.listen(options->listen_ip, options->listen_port);
  return 0;
}
