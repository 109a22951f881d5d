#pragma once
// The image side's outside places, with production defaults. The program entry makes the record once; the
// image context (image/context.hpp) holds it, and a test makes a context with its own.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorva::image {

struct Endpoints {
  // Origins ("scheme://host[:port]") a catalog download may be fetched from: the catalog site and its file
  // storage. A test adds its loopback stand-in.
  std::vector<std::string> catalog_download_origins{
      "https://civitai.com",
      "https://civitai-delivery-worker-prod.5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com"};
  // Any https host ending in "." + this domain also serves catalog downloads (the catalog's content network).
  std::string catalog_content_domain = "5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com";
  // The model hub the face-anchor weights (PhotoMaker, IP-Adapter) are installed from in the background;
  // empty: the start-up installs never start (the test build of the program).
  std::string weights_hub = "https://huggingface.co";
  // Tests only: plain http to a loopback hub.
  bool weights_hub_loopback_http = false;
  // The one-shot runner (sd-cli): killed when it shows no progress this long after its start, or runs this
  // long in all; the cancel flag and both limits are checked every tick; a killed runner is waited for this
  // long.
  std::chrono::milliseconds runner_load_watchdog{180'000};
  std::chrono::milliseconds runner_overall_watchdog{720'000};
  std::chrono::milliseconds runner_tick{100};
  std::chrono::milliseconds runner_kill_wait{3'000};

  // The resident image server (sd-server) on 127.0.0.1: its port, the variable that names its program, and
  // its waits. Tests use a free port and short waits.
  std::uint16_t image_server_port = 11437;
  std::string image_server_variable = "QUORVA_IMAGE_SERVER";
  // From the start until it answers; each probe's limit and the pause between probes.
  std::chrono::milliseconds image_server_ready_timeout{180'000};
  std::chrono::milliseconds image_server_probe_timeout{500};
  std::chrono::milliseconds image_server_probe_interval{250};
  // How long a killed server is waited for: the previous one at a model switch, and at teardown or after a
  // failed warm.
  std::chrono::milliseconds image_server_switch_kill_wait{15'000};
  std::chrono::milliseconds image_server_kill_wait{3'000};
  // After a dropped txt2img connection, how long the server's exit is waited for before it counts as alive.
  std::chrono::milliseconds image_server_exit_grace{1'000};
  // How long a generation waits for a warm of its own model to settle.
  std::chrono::milliseconds image_server_settle_wait{190'000};
  // One txt2img exchange: connect, whole request, and the largest answer read (a longer one is malformed).
  std::chrono::milliseconds image_server_connect_timeout{2'000};
  std::chrono::milliseconds image_server_request_timeout{600'000};
  std::uint64_t image_server_max_body_bytes = 64ULL << 20;

  // The hub repositories the Flux companion files are installed from (served without a login): the
  // autoencoder ("ae.safetensors") and the two text encoders ("clip_l.safetensors",
  // "t5xxl_fp8_e4m3fn.safetensors").
  std::string flux_vae_repo = "black-forest-labs/FLUX.1-schnell";
  std::string flux_text_encoder_repo = "comfyanonymous/flux_text_encoders";

  // The runner release lookup: <release_api_base>/repos/<runner_repository>/releases/latest.
  std::string release_api_base = "https://api.github.com";
  std::string runner_repository = "leejet/stable-diffusion.cpp";
  std::chrono::milliseconds release_connect_timeout{8000};
  std::chrono::milliseconds release_total_timeout{60'000};
  // Tests only: plain http to a loopback release host and asset downloads.
  bool release_loopback_http = false;

  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

}  // namespace quorva::image
