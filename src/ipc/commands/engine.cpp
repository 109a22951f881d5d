#include "ipc/commands/engine.hpp"

#include <chrono>

#include "diagnostics/log.hpp"
#include "ipc/command_list.hpp"
#include "llm/events.hpp"
#include "llm/server/health.hpp"
#include "llm/server/installer.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::engine {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::diagnostics";

}  // namespace

asio::awaitable<ServerCheck> check_server(const state::EngineCells& state, std::chrono::milliseconds timeout) {
  const bool file = co_await llm::server::installer::is_installed(state.engine_options.installer);
  const auto answer = co_await llm::server::health::check(timeout, state.engine_options.endpoints.port);
  co_return ServerCheck{file || answer.reachable, answer.healthy};
}

void add_commands(CommandList& list, const CommandServices&) {
  using namespace arg;
  const Cells<state::EngineCells> engine;

  list.task(78, "probe_ollama", [](std::shared_ptr<state::EngineCells> s) -> asio::awaitable<Outcome> {
    const auto c = co_await check_server(*s, kProbeTimeout);
    storage::json::Writer w;
    w.begin_object().key("installed").boolean(c.installed).key("running").boolean(c.running).end_object();
    co_return w.take();
  }, engine);
  list.task(79, "ollama_status", [](std::shared_ptr<state::EngineCells> s) -> asio::awaitable<Outcome> {
    const auto c = co_await check_server(*s, kStatusTimeout);
    storage::json::Writer w;
    w.begin_object().key("installed").boolean(c.installed).key("running").boolean(c.running);
    w.key("version").null().end_object();
    co_return w.take();
  }, engine);
  list.task(80, "engine_status", [](std::shared_ptr<state::EngineCells> s) -> asio::awaitable<Outcome> {
    llm::engine::status::EngineStatus copy;
    {
      auto status = co_await s->engine_status->read();
      copy = *status;
    }
    // The same record the event carries, detail and failed model included: a page opened after a failure
    // shows it whole from this answer.
    co_return copy.to_json();
  }, engine);
  list.task(81, "install_ollama", []() -> asio::awaitable<Outcome> {
    log::debug(kTarget, "install_ollama stubbed; engine auto-prepares at boot");
    co_return "null";
  });

  list.event(llm::events::kEngineStatusChanged);
  list.event(llm::events::kEngineAutoLoaded);
  list.event(llm::events::kEngineInstallProgress);
  list.event(llm::events::kEngineInstallDone);
  list.event(llm::events::kEngineInstallFailed);
}

}  // namespace quorva::ipc::commands::engine
