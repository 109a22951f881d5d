/*
 * Reports the stable-diffusion.cpp runner's status and installs the runner when a request asks for
 * the download. Either way a successful install call answers with a runner status.
 */
#include "operations/image_assets/runner.hpp"

#include <utility>

#include "image/runner.hpp"
#include "runtime/blocking.hpp"

namespace quorva::operations::image_assets {
namespace asio = boost::asio;

asio::awaitable<image::state::ImageRunnerStatus> runner_status(const Context& context) {
  // A named task: g++ 12 mishandles a class-type temporary inside a co_await expression.
  auto status = [image = context.image] { return image::runner::runner_status(*image); };
  co_return co_await runtime::blocking(std::move(status));
}

asio::awaitable<std::expected<image::state::ImageRunnerStatus, image::ImageBackendError>> install_runner(
    const Context& context, RunnerInstall request) {
  // on_progress is not called on this path.
  if (!request.download) co_return co_await runner_status(context);
  auto installed =
      co_await image::runner_install::install_image_runner(context.image, std::move(request.on_progress));
  co_return installed;
}

}  // namespace quorva::operations::image_assets
