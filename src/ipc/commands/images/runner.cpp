#include "ipc/commands/images/runner.hpp"

#include "diagnostics/log.hpp"
#include "image/events.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/common.hpp"
#include "operations/image_assets/runner.hpp"
#include "state/app_state.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::images::runner {
namespace {
namespace asio = boost::asio;
namespace ops = operations::image_assets;

asio::awaitable<Outcome> status(std::shared_ptr<state::AppState> s) {
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  const auto context = s->image_assets_context();
  const auto st = co_await ops::runner_status(context);
  co_return storage::json::to_compact(st);
}

asio::awaitable<Outcome> install(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s) {
  log::warn(kTarget, "install_image_runner invoked but runner is bundled \u2014 no-op",
            {{"target", kShortTarget}, {"reason", "deprecated_call"}});
  const auto context = s->image_assets_context();
  ops::RunnerInstall report_only{false, {}};
  auto installed = co_await ops::install_runner(context, std::move(report_only));
  // Without a download nothing can fail.
  std::string json = installed ? storage::json::to_compact(*installed) : "null";
  emit(app, image::events::kRunnerInstallDone, json);
  co_return json;
}

}  // namespace

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  list.task(29, "image_runner_status", status, State{});
  list.task(31, "install_image_runner", install, App{}, State{});
}

}  // namespace quorva::ipc::commands::images::runner
