#pragma once
// The image side's outside places, with production defaults. The program entry makes the record once (kept
// in the application state) and installs it in the process-wide cell below, which the image operations read
// since they take no context; a test installs its own.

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

  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

// The installed record; the production defaults until one is installed.
std::shared_ptr<const Endpoints> endpoints();
void install_endpoints(Endpoints endpoints);

}  // namespace quorva::image
