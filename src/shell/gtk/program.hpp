#pragma once
// The whole program after the single-instance hand-off: crash reporting, logging, the pre-flight record, the
// application state booted on the async run time, the shell configuration built on its own thread, then the
// GUI loop. The program entry runs it with the production engine record; the test build of the program with
// an engine on a port of its own.

#include <chrono>
#include <optional>

#include "civitai/endpoints.hpp"
#include "downloads/queue.hpp"
#include "image/endpoints.hpp"
#include "llm/endpoints.hpp"
#include "llm/engine.hpp"
#include "shell/page_recovery.hpp"
#include "shell/plugins/endpoints.hpp"

namespace quorva::shell::gtk::program {

struct ProgramOptions {
  llm::engine::EngineOptions engine = llm::engine::EngineOptions::with({});
  image::Endpoints image{};  // the image side's outside places
  llm::Endpoints llm{};      // the model hub and the GPU tools, for the commands and the start-up services
  // How often the running download's synced count is recorded (the queue's default when none).
  std::optional<downloads::queue::CheckpointPolicy> download_checkpoints;
  civitai::Endpoints civitai{};  // the catalog, for both doors and the start-up sidecar look-ups
  shell::plugins::Endpoints plugins{};  // the updater's manifest
  // The third end of the page's web process within this time asks the user instead of reloading.
  std::chrono::milliseconds page_ends_window = page_recovery::PageEnds::kWindow;
};

// Returns the process's exit status.
int run(ProgramOptions options);

}  // namespace quorva::shell::gtk::program
