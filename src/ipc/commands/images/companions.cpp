#include "ipc/commands/images/companions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <limits>
#include <utility>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "diagnostics/log.hpp"
#include "image/flux_companions.hpp"
#include "ipc/commands.hpp"
#include "state/app_state.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::images::companions {

namespace {

namespace asio = boost::asio;
namespace fc = image::flux_companions;
namespace installer = image::flux_companions::installer;
using StatePtr = std::shared_ptr<state::AppState>;
using AppPtr = std::shared_ptr<runtime::AppHandle>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Shared by one install's task and its progress callback.
struct ProgressState {
  std::string install_id;
  std::mutex last_mutex;
  std::optional<fc::FluxCompanion> last_slot;
  std::mutex completed_mutex;
  std::uint64_t completed = 0;
  std::uint64_t overall_total = 0;
};

void on_progress(const AppPtr& app, ProgressState& st, fc::FluxCompanion slot, std::uint64_t downloaded,
                 std::uint64_t total) {
  {
    std::lock_guard last(st.last_mutex);
    if (st.last_slot && *st.last_slot != slot) {
      std::lock_guard done(st.completed_mutex);
      st.completed = saturating_add(st.completed, fc::expected_size(*st.last_slot));
    }
    st.last_slot = slot;
  }
  std::uint64_t completed = 0;
  {
    std::lock_guard done(st.completed_mutex);
    completed = st.completed;
  }
  FluxCompanionProgressPayload payload{st.install_id, std::string(fc::label(slot)), downloaded, total,
                                       saturating_add(completed, downloaded), st.overall_total};
  emit(app, kProgressEvent, payload.to_json());
}

void unregister(const std::string& id) {
  auto& reg = ipc_install_registry::REG();
  std::lock_guard lock(reg.mutex);
  reg.flags.erase(id);
}

asio::awaitable<void> run_install(AppPtr app, installer::Context context, std::shared_ptr<ProgressState> progress,
                                  installer::CancelFlag cancel) {
  const std::string install_id = progress->install_id;
  auto on_slot = [app, progress](fc::FluxCompanion slot, std::uint64_t downloaded, std::uint64_t total) {
    on_progress(app, *progress, slot, downloaded, total);
  };
  const auto result = co_await installer::install_all(context, std::move(on_slot), cancel);
  unregister(install_id);
  if (result) {
    const fc::FluxCompanionStatus now = co_await fc::status(context.settings.download_paths);
    FluxCompanionDonePayload done;
    done.install_id = install_id;
    done.installed = now.vae_installed && now.clip_l_installed && now.t5xxl_installed;
    std::string payload = done.to_json();
    emit(app, kDoneEvent, std::move(payload));
    co_return;
  }
  const auto& error = result.error();
  FluxCompanionFailedPayload failed{install_id, std::string(error.reason()), std::nullopt, error.hint()};
  if (error.slot) failed.slot = std::string(fc::label(*error.slot));
  emit(app, kFailedEvent, failed.to_json());
}

}  // namespace

namespace ipc_install_registry {
Registry& REG() {
  static Registry registry;
  return registry;
}
}  // namespace ipc_install_registry

std::string ipc_new_install_id() {
  auto bytes = crypto::random::bytes<16>();
  // OpenSSL's generator does not fail once seeded; should it, a second draw, never a predictable id.
  if (!bytes) bytes = crypto::random::bytes<16>();
  if (!bytes) std::abort();
  return crypto::hex::encode(std::span<const std::uint8_t>(*bytes));
}

std::string FluxCompanionProgressPayload::to_json() const {
  storage::json::Writer w;
  w.begin_object();
  w.key("install_id").string(install_id);
  w.key("slot").string(slot);
  w.key("downloaded").unsigned_integer(downloaded);
  w.key("total").unsigned_integer(total);
  w.key("overall_downloaded").unsigned_integer(overall_downloaded);
  w.key("overall_total").unsigned_integer(overall_total);
  w.end_object();
  return w.take();
}

std::string FluxCompanionDonePayload::to_json() const {
  storage::json::Writer w;
  w.begin_object();
  w.key("install_id").string(install_id);
  w.key("installed").boolean(installed);
  w.end_object();
  return w.take();
}

std::string FluxCompanionFailedPayload::to_json() const {
  storage::json::Writer w;
  w.begin_object();
  w.key("install_id").string(install_id);
  w.key("reason").string(reason);
  if (slot) w.key("slot").string(*slot);
  if (hint) w.key("hint").string(*hint);
  w.end_object();
  return w.take();
}

asio::awaitable<Outcome> get_flux_companion_status(StatePtr state) {
  const auto settings = co_await settings_snapshot(*state);
  const auto status = co_await fc::status(settings.download_paths);
  storage::json::Writer w;
  status.write(w);
  co_return w.take();
}

asio::awaitable<Outcome> install_flux_companions(AppPtr app, StatePtr state) {
  auto progress = std::make_shared<ProgressState>();
  progress->install_id = ipc_new_install_id();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto& reg = ipc_install_registry::REG();
    std::lock_guard lock(reg.mutex);
    reg.flags[progress->install_id] = cancel;
  }
  auto settings = co_await settings_snapshot(*state);
  const auto now = co_await fc::status(settings.download_paths);
  for (const auto slot : fc::missing_companions(now))
    progress->overall_total = saturating_add(progress->overall_total, fc::expected_size(slot));

  auto context = installer::context_for(std::move(settings), state->image_endpoints);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_install(app, std::move(context), progress, cancel), asio::detached);
  storage::json::Writer w;
  w.string(progress->install_id);
  co_return w.take();
}

asio::awaitable<Outcome> cancel_install_flux_companions(std::string install_id) {
  if (install_id.empty() || install_id.size() > kMaxInstallIdBytes)
    co_return std::unexpected(IpcError(IpcError::Kind::invalid_input));
  auto& reg = ipc_install_registry::REG();
  std::lock_guard lock(reg.mutex);
  if (const auto it = reg.flags.find(install_id); it != reg.flags.end()) it->second->store(true);
  co_return "null";
}

void add_commands(CommandList& list) {
  using namespace arg;
  list.task(35, "get_flux_companion_status", get_flux_companion_status, State{});
  list.task(36, "install_flux_companions", install_flux_companions, App{}, State{});
  list.task(37, "cancel_install_flux_companions", cancel_install_flux_companions, text("installId"));
}

}  // namespace quorva::ipc::commands::images::companions
