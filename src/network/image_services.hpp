#pragma once
// What the phones' image requests need beyond the shared cells: the outside places the image operations
// take, the image context and the run time their detached clean-ups run on. The application state supplies
// it.

#include <memory>

#include "civitai/endpoints.hpp"
#include "llm/endpoints.hpp"
#include "llm/server/supervisor.hpp"

namespace quorva::runtime {
class IoRuntime;
}

namespace quorva::image {
struct ImageContext;
}

namespace quorva::network {

struct ImageServices {
  llm::Endpoints llm;          // the model hub (image files, Flux companions) and the GPU tools
  civitai::Endpoints civitai;  // the catalog; a caller puts the live settings' search key on its copy
  llm::server::supervisor::LlamaServerEndpoint engine;  // where a prompt composition asks the language model
  runtime::IoRuntime* runtime = nullptr;                // none: image work has no run time of its own
  std::shared_ptr<image::ImageContext> image;           // the image side's places, server and installs
};

}  // namespace quorva::network
