/*
 * Lists the language models and switches the one being served, with the window and the phones
 * sharing one path. `set_active_model` resolves the id to a file, sets up hooks that differ by
 * door, lets `swap::switch_model` do the work, then turns its outcome into a log record and a
 * typed error. The result carries a hold on the switch, which is kept until the new id has been
 * written to the settings. `announce` is separate and is meant to be called by the door after a
 * successful switch.
 */
#include "operations/models/activation.hpp"

#include "diagnostics/log.hpp"
#include "llm/engine/swap.hpp"
#include "llm/engine/swap_stamp.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/blocking.hpp"

namespace quorva::operations::models {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;
namespace swap = llm::engine::swap;
namespace stamp = llm::engine::swap_stamp;
using llm::engine::EngineStatus;

namespace {

constexpr std::string_view kWindowTarget = "quorva_desktop_lib::ipc::commands::models";
constexpr std::string_view kPhoneTarget = "quorva_desktop_lib::network::bridge::handlers::models";

// Copies the value out and drops the read guard when it returns, so callers can wait on slow work
// afterwards without keeping writers out.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// Null both when there is no cell and when the cell has no handle yet; callers treat the two
// alike.
std::shared_ptr<runtime::AppHandle> shell_window(const runtime::AppHandleCell& cell) {
  if (!cell) return nullptr;
  auto handle = cell->get();
  return handle ? *handle : nullptr;
}

}  // namespace

// The active id is read after the backend has answered, and on its own: it can be set while the
// list is empty because the backend is absent or failed.
asio::awaitable<ModelList> list_models(const ModelsContext& context) {
  ModelList out;
  const auto backend = co_await read_copy(context.llm_backend);
  if (backend) {
    auto listed = co_await backend->list_models();
    if (listed) out.models = std::move(*listed);
  }
  out.active = co_await read_copy(context.engine.active_llm_model_id);
  co_return out;
}

asio::awaitable<std::expected<void, SwitchFailed>> set_active_model(const ModelsContext& context, SetActive request) {
  const bool phone = request.door == Door::phone;
  const auto& id = request.id;
  const auto settings = co_await read_copy(context.settings);
  const auto path = co_await runtime::blocking([&] {
    return llm::server::sidecar::resolve_model_path(llm::server::sidecar::ModelPlaces::of(settings), id);
  });
  // Refused before the swap stamp or the engine is touched, so an unknown id leaves the running
  // model alone.
  if (!path) co_return std::unexpected(SwitchError::not_found);

  // The window door's statuses always reach its page; the phone door's only once the shell is there.
  const auto window = request.window ? request.window : shell_window(context.window);
  std::optional<std::int64_t> stamp_taken;
  stamp::StampClaim refused_claim;
  swap::SwitchHooks hooks;
  // Captures the window and a copy of the engine context by value, so the hook does not lean on
  // this function's locals.
  hooks.publish = [window, engine = context.engine](EngineStatus status) -> asio::awaitable<void> {
    co_await llm::engine::publish_if_window(window, engine, std::move(status));
  };
  if (phone) {
    // Borrows locals of this coroutine, which outlive the hook's use because the switch is awaited
    // below. A refusal keeps the claim for the log record; a success keeps the time taken, so the
    // same value can be released.
    hooks.claim_restart = [&] {
      const auto now = stamp::now_unix_ms();
      const auto claim = stamp::claim(*context.swap_stamp, now);
      if (!claim.claimed) {
        refused_claim = claim;
        return false;
      }
      stamp_taken = now;
      return true;
    };
  } else {
    hooks.wait_for_lock = true;
  }
  auto result = co_await swap::switch_model(context.engine, context.engine_options, id, *path, std::move(hooks));
  // Runs before the outcome is examined, so a failed switch gives its stamp back just as a
  // successful one does. A refused phone and the window door took none and skip it.
  if (stamp_taken) stamp::release(*context.swap_stamp, *stamp_taken);

  const auto target = phone ? kPhoneTarget : kWindowTarget;
  const std::string prefix = phone ? "bridge set_active_model: " : "set_active_model: ";
  switch (result.outcome) {
    case swap::SwitchOutcome::busy: {
      if (!phone) co_return std::unexpected(SwitchError::busy);  // not with a waited lock
      // A refusal by the stamp already brings its age. Otherwise the age is worked out below: a
      // stamp of 1000 read at 4500 gives 3500 ms, and with no stamp it stays 0.
      std::int64_t ago = refused_claim.ago_ms;
      if (!refused_claim.claimed && ago == 0) {
        // The switch lock was held: the stamp, when there is one, says since when.
        const auto seen = context.swap_stamp->load();
        if (seen != 0) ago = stamp::saturating_diff(stamp::now_unix_ms(), static_cast<std::int64_t>(seen));
      }
      log::info(target, "bridge set_active_model: refused \u2014 swap_in_flight",
                {{"rid", request.request_id ? *request.request_id : std::string("-")},
                 {"id_len", id.size()},
                 {"ago_ms", ago}});
      co_return std::unexpected(SwitchError::busy);
    }
    case swap::SwitchOutcome::cancelled:
      co_return std::unexpected(SwitchError::cancelled);
    case swap::SwitchOutcome::spawn_failed:
      log::warn(target, prefix + "spawn failed", {{"error", result.error}});
      co_return std::unexpected(SwitchError::spawn_failed);
    case swap::SwitchOutcome::unservable:
      log::warn(target, prefix + "refused \u2014 the file cannot serve", {{"id_len", id.size()}, {"reason", result.failure.code}});
      // The failure is moved into the error only after the log line above has read its code.
      co_return std::unexpected(SwitchFailed(SwitchError::unservable, std::move(result.failure)));
    case swap::SwitchOutcome::load_failed:
      log::warn(target, prefix + "engine load failed", {{"id_len", id.size()}, {"reason", result.failure.code}});
      co_return std::unexpected(SwitchFailed(SwitchError::load_failed, std::move(result.failure)));
    case swap::SwitchOutcome::timed_out:
      log::warn(target, prefix + "engine load timed out", {{"id_len", id.size()}});
      co_return std::unexpected(SwitchError::timed_out);
    case swap::SwitchOutcome::ready:
      log::info(target, prefix + "engine ready after swap", {{"id_len", id.size()}});
      break;
    // Nothing was swapped, so nothing is logged, but the id is still saved below in case the
    // settings name another model.
    case swap::SwitchOutcome::already_serving:
      break;
  }
  // Saved before the switch lock goes, so a later switch cannot land its model under this one's. A phone's
  // switch before the shell is there changes the running model only.
  if (!phone || window) {
    SettingsChange change = [&id](config::DesktopSettings& s) { s.active_llm_model_id = id; };
    // A failed save is logged and the call still succeeds, because the engine is already serving
    // the model by then.
    auto saved = co_await context.write_settings(std::move(change));
    if (!saved) {
      if (phone)
        log::warn(target, "bridge set_active_model: persist failed", {{"error", saved.error().text()}});
      else
        log::warn(target, "failed to persist active_llm_model_id", {{"error", saved.error().text()}});
    }
  }
  // Ends the hold explicitly once the save has finished; from here another switch may begin.
  result.hold.reset();
  co_return std::expected<void, SwitchFailed>{};
}

asio::awaitable<void> announce(const ModelsContext& context, const SetActive& request) {
  if (request.door == Door::window) {
    tell_phones(context.engine.peer_broadcast, llm::engine::status::build_active_model_changed_event(request.id));
    if (context.engine.push_director_status) co_await context.engine.push_director_status();
    co_return;
  }
  // The phone door hands the whole announcement to the engine, with its own shared copy of the
  // engine context and whatever shell window exists, possibly none.
  auto cells = std::make_shared<const llm::engine::EngineContext>(context.engine);
  const llm::engine::App app{shell_window(context.window), cells};
  co_await llm::engine::announce_active_model(app, context.engine.peer_broadcast, request.id);
}

}  // namespace quorva::operations::models
