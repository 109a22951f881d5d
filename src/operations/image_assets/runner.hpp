#pragma once
// The stable-diffusion.cpp runner: its status, and its install. The program ships the runner, so the
// window's install only reports what is there; a phone's install fetches the latest release.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "image/image_backend_error.hpp"
#include "image/runner_install.hpp"
#include "image/state/types.hpp"
#include "operations/image_assets/context.hpp"

namespace quorva::operations::image_assets {

// Blocking discovery, run on the blocking pool.
boost::asio::awaitable<image::state::ImageRunnerStatus> runner_status(const Context& context);

struct RunnerInstall {
  // A phone's install downloads the latest release; the window's (a left-over of older pages) only
  // reports the runner that is there.
  bool download = false;
  image::runner_install::RunnerProgressFn on_progress;  // download only; may report from the transfer thread
};

// The runner's status once the install ended. One download runs at a time; a second waits for it.
boost::asio::awaitable<std::expected<image::state::ImageRunnerStatus, image::ImageBackendError>> install_runner(
    const Context& context, RunnerInstall request);

}  // namespace quorva::operations::image_assets
