#pragma once
// The image side's outside places, with production defaults. The program entry makes the record once (kept
// in the application state) and installs it in the process-wide cell below, which the image operations read
// since they take no context; a test installs its own.

#include <chrono>
#include <memory>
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

// The installed record; the production defaults until one is installed.
std::shared_ptr<const Endpoints> endpoints();
void install_endpoints(Endpoints endpoints);

}  // namespace quorva::image
