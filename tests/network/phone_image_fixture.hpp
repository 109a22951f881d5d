#pragma once
// Phone image jobs end to end: the core booted on a temporary home with the bridge on loopback and short image
// waits, the stand-in sd-cli and sd-server installed in <app data>/image/bin, image models whose content
// picks the stand-ins' behaviour, the stand-in nvidia-smi answering the free VRAM, and the stand-in
// llama-server serving a chat model as the engine's child, so a test sees it stop and come back. Helpers
// read a job's frames, put its image together and check it is the PNG the stand-in wrote.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ports.hpp"
#include "config/settings.hpp"
#include "crypto/base64.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/format.hpp"
#include "image/runner/server_supervisor.hpp"
#include "llm/engine/status.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge_harness.hpp"
#include "state/app_state.hpp"
#include "support/engine_boot.hpp"
#include "support/gpu_tools.hpp"
#include "support/llama_standin.hpp"
#include "support/sd_png.hpp"

namespace quorva::testing {

struct PhoneImageOptions {
  // The built stand-ins' folder (testing::standin_dir() for the ones this build makes).
  std::filesystem::path standin_dir;
  // Start the stand-in llama-server on a chat model before the test.
  bool language_model = true;
  // The bridge's image waits; the harness's short session waits are kept.
  std::chrono::milliseconds image_job_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds compose_swap_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds compose_swap_poll{std::chrono::milliseconds(50)};
  std::chrono::milliseconds orphan_image_job_age{std::chrono::seconds(300)};
  std::chrono::milliseconds image_delivery_push_limit{std::chrono::seconds(10)};
};

// What a job sent its phone, in order, up to its "image_generated_done" or "image_generate_failed".
struct JobFrames {
  std::vector<nlohmann::json> frames;

  std::vector<nlohmann::json> of_type(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames)
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }
  const nlohmann::json* last() const { return frames.empty() ? nullptr : &frames.back(); }
  bool done() const { return last() != nullptr && last()->value("type", "") == "image_generated_done"; }
  bool failed() const { return last() != nullptr && last()->value("type", "") == "image_generate_failed"; }
  std::string reason() const { return failed() ? last()->value("reason", "") : std::string(); }

  // The chunks put together in index order; none when an index is missing, repeated or out of order, a
  // chunk is not Base64, the chunk count disagrees, or the total differs from the done frame's "bytes".
  std::optional<std::string> image() const {
    std::string out;
    std::size_t expected = 0;
    std::optional<std::uint64_t> total;
    for (const auto& c : of_type("image_generated_chunk")) {
      if (c.value("index", std::uint64_t{~0ULL}) != expected) return std::nullopt;
      const auto n = c.value("total_chunks", std::uint64_t{0});
      if (total && *total != n) return std::nullopt;
      total = n;
      auto bytes = crypto::base64::decode(c.value("data_b64", ""));
      if (!bytes) return std::nullopt;
      out.append(bytes->begin(), bytes->end());
      ++expected;
    }
    if (!done() || (total && *total != expected)) return std::nullopt;
    if (last()->value("bytes", std::uint64_t{~0ULL}) != out.size()) return std::nullopt;
    return out;
  }
};

// A PNG as the stand-ins write it: IHDR, one tEXt "parameters", one IDAT of stored zlib blocks, IEND; every
// CRC and the Adler sum checked.
struct StandinPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string parameters;
  std::string raw;  // the filtered rows

  static std::optional<StandinPng> decode(std::string_view png) {
    auto u32 = [](std::string_view s, std::size_t at) {
      return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
             static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
    };
    if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
    StandinPng out;
    std::string z;
    bool ended = false;
    for (std::size_t at = 8; at < png.size();) {
      if (at + 12 > png.size()) return std::nullopt;
      const std::uint32_t len = u32(png, at);
      if (at + 12 + len > png.size()) return std::nullopt;
      const auto type = png.substr(at + 4, 4);
      const auto data = png.substr(at + 8, len);
      if (sd_png::crc32(type, data) != u32(png, at + 8 + len)) return std::nullopt;
      if (type == "IHDR" && len == 13) {
        out.width = u32(data, 0);
        out.height = u32(data, 4);
      } else if (type == "tEXt") {
        const auto nul = data.find('\0');
        if (nul == std::string_view::npos || data.substr(0, nul) != "parameters") return std::nullopt;
        out.parameters = std::string(data.substr(nul + 1));
      } else if (type == "IDAT") {
        z.append(data);
      } else if (type == "IEND") {
        ended = at + 12 + len == png.size();
      }
      at += 12 + len;
    }
    if (!ended || z.size() < 6) return std::nullopt;
    std::size_t at = 2;
    for (bool last = false; !last;) {
      if (at + 5 > z.size() || (z[at] & 0x06) != 0) return std::nullopt;
      last = (z[at] & 0x01) != 0;
      const std::size_t n = static_cast<unsigned char>(z[at + 1]) | (static_cast<std::size_t>(static_cast<unsigned char>(z[at + 2])) << 8);
      at += 5;
      if (at + n > z.size()) return std::nullopt;
      out.raw.append(z, at, n);
      at += n;
    }
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (unsigned char ch : out.raw) {
      a = (a + ch) % 65521U;
      b = (b + a) % 65521U;
    }
    if (at + 4 != z.size() || u32(z, at) != ((b << 16) | a)) return std::nullopt;
    if (out.raw.size() != static_cast<std::size_t>(out.height) * (1 + static_cast<std::size_t>(out.width) * 3))
      return std::nullopt;
    return out;
  }

  // The picture sd-server draws for this seed: red x + seed, green y, blue x xor y.
  bool is_server_picture(std::int64_t seed) const {
    const std::size_t row = 1 + static_cast<std::size_t>(width) * 3;
    for (std::uint32_t y = 0; y < height; ++y) {
      const char* p = raw.data() + y * row;
      if (*p++ != '\0') return false;
      for (std::uint32_t x = 0; x < width; ++x) {
        if (*p++ != static_cast<char>((x + static_cast<std::uint64_t>(seed)) & 0xFF)) return false;
        if (*p++ != static_cast<char>(y & 0xFF)) return false;
        if (*p++ != static_cast<char>((x ^ y) & 0xFF)) return false;
      }
    }
    return true;
  }
};

// sd-cli's file for these parameters, byte for byte.
inline bool is_sd_cli_png(const std::string& bytes) {
  auto png = StandinPng::decode(bytes);
  return png && sd_png::encode(png->width, png->height, png->parameters) == bytes;
}

class PhoneImageRig {
 public:
  explicit PhoneImageRig(PhoneImageOptions options) : options_(options) {
    if (options.standin_dir.empty()) throw std::invalid_argument("no stand-in folder");
    // The stand-ins are found in <app data>/image/bin only, never through the variables that name them.
    for (const char* name : {"QUORVA_IMAGE_SERVER", "QUORVA_IMAGE_RUNNER", "QUORVA_SDCLI_BEHAVIOR",
                             "QUORVA_SDCLI_LOAD_MS", "QUORVA_SDCLI_STEP_MS", "QUORVA_STANDIN_BEHAVIOR",
                             "QUORVA_STANDIN_LOAD_MS", "QUORVA_STANDIN_STEP_MS", "QUORVA_STANDIN_UNREADY_MS",
                             "QUORVA_STANDIN_REPLY_STATUS", "QUORVA_STANDIN_REPLY_BODY", "QUORVA_STANDIN_IMAGES",
                             "QUORVA_STANDIN_RECORD_FILE"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVA_SDCLI_RECORD_FILE", (records_.path() / "sd-cli.jsonl").string()));
    env_.push_back(
        std::make_unique<ScopedEnv>("QUORVA_STANDIN_REQUEST_LOG", (records_.path() / "sd-server.jsonl").string()));

    network::Endpoints bridge = short_endpoints();
    bridge.image_job_limit = options.image_job_limit;
    bridge.compose_swap_wait = options.compose_swap_wait;
    bridge.compose_swap_poll = options.compose_swap_poll;
    bridge.orphan_image_job_age = options.orphan_image_job_age;
    bridge.image_delivery_push_limit = options.image_delivery_push_limit;

    state::BootOptions boot = engine_boot_on_free_port(std::chrono::seconds(15));
    boot.engine.installer.hardware = tools_.endpoints();
    auto image_port = quorva::testing::reserve_port();
    auto closed_port = quorva::testing::reserve_port();
    if (!image_port || !closed_port) throw std::runtime_error("no free port");
    image::Endpoints img;
    img.image_server_port = *image_port;
    // Nothing here installs weights or looks up a runner release: the places are a closed loopback port.
    img.weights_hub.clear();
    img.release_api_base = "http://127.0.0.1:" + std::to_string(*closed_port);
    img.release_loopback_http = true;
    img.image_server_ready_timeout = std::chrono::seconds(10);
    img.image_server_probe_timeout = std::chrono::milliseconds(300);
    img.image_server_probe_interval = std::chrono::milliseconds(20);
    img.image_server_switch_kill_wait = std::chrono::seconds(3);
    img.image_server_kill_wait = std::chrono::seconds(3);
    img.image_server_settle_wait = std::chrono::seconds(10);
    img.image_server_request_timeout = std::chrono::seconds(60);
    img.runner_kill_wait = std::chrono::seconds(3);
    boot.image = img;
    harness_ = std::make_unique<BridgeHarness>(bridge, network::bridge::transport::Dispatcher{}, std::move(boot));

    // No GPU until a test says how much is free.
    tools_.install_answer("nvidia-smi", "@fail\n");
    const auto bin = h().home.app_data() / "image" / "bin";
    std::filesystem::create_directories(bin);
    for (const char* program : {"sd-cli", "sd-server"}) {
      std::filesystem::copy_file(options.standin_dir / program, bin / program);
      std::filesystem::permissions(bin / program, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    }
    if (options.language_model) {
      private_llama_standin(h().home.app_data() / "llama");
      const auto models = h().home.app_data() / "models";
      std::filesystem::create_directories(models);
      std::ofstream(models / "chat.gguf", std::ios::binary) << standin_gguf();
      chat_model_ = models / "chat.gguf";
    }
    started_ = h().start().has_value();
  }

  ~PhoneImageRig() {
    if (harness_) {
      harness_->run(image::runner::server_supervisor::teardown(harness_->state->image_context));
      llm::engine::status::kill_server_child_blocking(harness_->state->llama_server_child);
    }
  }

  PhoneImageRig(const PhoneImageRig&) = delete;
  PhoneImageRig& operator=(const PhoneImageRig&) = delete;

  BridgeHarness& h() { return *harness_; }
  bool started() const { return started_; }
  GpuToolDir& tools() { return tools_; }
  const std::filesystem::path& chat_model() const { return chat_model_; }

  // Pairs a phone and confirms the pairing, so it stays paired after its session; returns its device id.
  // The answer to the pairing's "device_info" is read here, so the phone's next frame is a test's own.
  std::string pair(TestPhone& phone) {
    auto id = h().pair(phone);
    h().confirm_pairing();
    EXPECT_TRUE(phone.read_until_type("device_info_reply"));
    return id;
  }

  // Starts the chat model through the phone, as a user would: the engine's child serves it afterwards.
  bool start_language_model(TestPhone& phone) {
    if (!phone.send_json({{"type", "set_active_model"}, {"request_id", "llm-start"}, {"id", "chat"}})) return false;
    auto reply = phone.read_until_type("set_active_model_reply", std::chrono::seconds(30));
    return reply.has_value() && llm_pid() > 0;
  }

  // The pid of the language-model server in the engine's slot; 0 when the slot is empty.
  int llm_pid() {
    auto slot = h().state->llama_server_child->lock_blocking();
    return slot->has_value() && (*slot)->valid() ? (*slot)->pid() : 0;
  }
  std::optional<std::string> running_model_path() { return *h().state->running_model_path->read_blocking(); }

  config::DownloadPaths paths() { return h().state->settings->read_blocking()->download_paths; }
  std::filesystem::path models_dir() { return image::asset_path::image_models_dir(paths()); }
  std::filesystem::path outputs_dir() { return image::asset_path::image_outputs_dir(); }
  // Regular files in the image outputs folder (none once every job's file was wiped).
  std::size_t output_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outputs_dir(), ec))
      if (e.is_regular_file()) ++n;
    return n;
  }

  // An installed image model "<id>.safetensors" whose content sets both stand-ins: `cli` lines become
  // "quorva.sdcli.<line>" and `server` lines "quorva.standin.<line>" ("behavior=hang", "step_ms=200").
  std::filesystem::path image_model(const std::string& id, const std::vector<std::string>& cli = {},
                                    const std::vector<std::string>& server = {}) {
    const auto path = models_dir() / (id + ".safetensors");
    std::filesystem::create_directories(path.parent_path());
    std::string text = "model\n";
    for (const auto& l : cli) text += "quorva.sdcli." + l + "\n";
    for (const auto& l : server) text += "quorva.standin." + l + "\n";
    write_file(path, text);
    return path;
  }

  // Makes the model the active image model, in the live cell and in the saved settings.
  void activate(const std::string& id) {
    *h().state->active_image_model_id->write_blocking() = id;
    change_settings([&](config::DesktopSettings& s) { s.active_image_model_id = id; });
  }

  // Starts the resident sd-server for the active model, as the window's activation does.
  bool warm(const std::string& id) {
    activate(id);
    const auto path = image::asset_path::resolve_image_model_path(paths(), id);
    if (!path) return false;
    image::runner::server_supervisor::WarmContext context;
    context.settings = *h().state->settings->read_blocking();
    context.llm_endpoints = tools_.endpoints();
    const auto own = h().state->image_context;
    image::runner::server_supervisor::begin_warming(*own, id);
    return h()
        .run(image::runner::server_supervisor::warm_for_model(own, id, *path, image::format::infer_model_kind(id, std::nullopt),
                                                              std::nullopt, context))
        .has_value();
  }

  void swap_mode(config::vram_swap::VramSwapMode mode) {
    change_settings([&](config::DesktopSettings& s) { s.vram_auto_swap_mode = mode; });
  }
  // The single GPU's free memory as nvidia-smi reports it.
  void free_vram_mib(std::uint64_t free) {
    const std::uint64_t total = std::max<std::uint64_t>(24576, free);
    tools_.set_answer("nvidia-smi",
                      std::to_string(total) + "|" + std::to_string(free) + "|" + std::to_string(total - free) + "|GPU\n");
  }

  void change_settings(const std::function<void(config::DesktopSettings&)>& change) {
    auto saved = h().run(state::update_settings(*h().state, change));
    ASSERT_TRUE(saved.has_value());
  }

  // The sd-cli runs and sd-server txt2img requests so far.
  std::vector<nlohmann::json> sd_cli_runs() const { return json_lines(records_.path() / "sd-cli.jsonl", "argv"); }
  std::vector<nlohmann::json> sd_server_requests() const {
    return json_lines(records_.path() / "sd-server.jsonl", "");
  }

  // A "generate_image" frame with a small request: 256 × 256, a fixed seed.
  static nlohmann::json generate_frame(const std::string& job_id, nlohmann::json request = nlohmann::json::object()) {
    nlohmann::json r = {{"prompt", "a lighthouse at dusk"}, {"width", 256}, {"height", 256}, {"steps", 4}, {"seed", 42}};
    for (auto& [k, v] : request.items()) r[k] = v;
    return {{"type", "generate_image"}, {"request_id", job_id}, {"request", r}};
  }

  // Reads the phone's frames of this request id until the image is done or failed (frames of other ids
  // are skipped); stops early after `limit` frames of the id when given.
  static JobFrames read_job(TestPhone& phone, const std::string& id,
                            std::chrono::milliseconds wait = std::chrono::seconds(60),
                            std::optional<std::size_t> limit = std::nullopt) {
    JobFrames out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = phone.read_json(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) break;
      if (!f->contains("request_id") || (*f)["request_id"] != id) continue;
      out.frames.push_back(*f);
      const auto type = f->value("type", "");
      if (type == "image_generated_done" || type == "image_generate_failed") break;
      if (limit && out.frames.size() >= *limit) break;
    }
    return out;
  }

  // The record of a job, when there is one.
  std::optional<network::job_records::BridgeImageJob> job(const std::optional<std::string>& owner, const std::string& id) {
    auto jobs = h().state->image_jobs->lock_blocking();
    auto it = jobs->find({owner, id});
    if (it == jobs->end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::vector<nlohmann::json> json_lines(const std::filesystem::path& file, std::string_view key) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (key.empty() || j.contains(std::string(key))) out.push_back(std::move(j));
    }
    return out;
  }

  PhoneImageOptions options_;
  TempDir records_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  GpuToolDir tools_;
  std::unique_ptr<BridgeHarness> harness_;
  std::filesystem::path chat_model_;
  bool started_ = false;
};

}  // namespace quorva::testing
