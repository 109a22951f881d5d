#include "llm/engine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <vector>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "llm/engine/slot.hpp"
#include "llm/server/errors.hpp"
#include "storage/json.hpp"

namespace quorva::llm::engine {
namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kImageBusyStep{500};
// Sleeps are cut into steps this long so a stop request is seen soon.
constexpr std::chrono::milliseconds kStopCheckStep{50};

asio::awaitable<void> sleep_for(std::chrono::milliseconds total, const std::stop_token& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + total;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timer.expires_after(stop.stop_possible() ? std::min(left, kStopCheckStep) : left);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

}  // namespace

EngineOptions EngineOptions::with(server::EngineEndpoints endpoints, llm::Endpoints hardware) {
  EngineOptions options;
  if (!endpoints.install_root.empty()) options.installer.install_root = endpoints.install_root;
  options.installer.hardware = std::move(hardware);
  options.endpoints = std::move(endpoints);
  return options;
}

// ---- status publication ----

asio::awaitable<void> set_engine_status(const App& app, const StatusCell& cell, EngineStatus status) {
  {
    auto stored = co_await cell->write();
    if (*stored == status) co_return;
    *stored = status;
  }
  if (status.ready && app.state && app.state->failure_warning) {
    app.state->failure_warning->cleared(kTarget, "engine prepare stage cleared");
  }
  if (app.window) (void)app.window->emit(events::kEngineStatusChanged, status.to_json());
  if (!app.state) co_return;
  const auto model_id = co_await read_copy(app.state->active_llm_model_id);
  (void)app.state->peer_broadcast.send(status::build_engine_status_frame(status, model_id));
}

namespace {

// The same failure on every attempt is said once, then every ten minutes with its count.
void warn_failed(const App& app, std::string_view error, log::Fields fields) {
  if (app.state && app.state->failure_warning) {
    app.state->failure_warning->occurred(kTarget, error, "engine prepare stage", fields);
  } else {
    log::warn(kTarget, "engine prepare stage", fields);
  }
}

}  // namespace

asio::awaitable<void> set_failed(const App& app, const StatusCell& cell, std::string message, std::uint64_t count) {
  warn_failed(app, message, {{"count", count}, {"stage", "failed"}, {"error", message}});
  co_await set_engine_status(app, cell, EngineStatus::failed(std::move(message)));
}

asio::awaitable<void> set_failed_with_detail(const App& app, const StatusCell& cell, std::string error,
                                             std::string detail, std::uint64_t count) {
  warn_failed(app, error, {{"count", count}, {"stage", "failed"}, {"error", error}, {"has_detail", !detail.empty()}});
  co_await set_engine_status(app, cell, EngineStatus::failed_with_detail(std::move(error), std::move(detail)));
}

asio::awaitable<void> set_failed_status(const App& app, const StatusCell& cell, EngineStatus failed,
                                        std::uint64_t count) {
  const std::string error = failed.error.value_or("");
  warn_failed(app, error, {{"count", count}, {"stage", "failed"}, {"error", error}, {"has_detail", failed.detail.has_value()}});
  co_await set_engine_status(app, cell, std::move(failed));
}

asio::awaitable<void> set_status(const App& app, const StatusCell& cell, bool ready, std::uint8_t percent,
                                 EngineStage stage) {
  co_await set_engine_status(app, cell, EngineStatus::of(ready, percent, stage));
}

asio::awaitable<void> publish_if_window(std::shared_ptr<runtime::AppHandle> window, const EngineContext& cells,
                                        EngineStatus status) {
  if (!window) co_return;
  auto shared = std::make_shared<const EngineContext>(cells);
  // Named, not a temporary inside the co_await: g++ 12 destroys such aggregate temporaries twice.
  const App app{std::move(window), shared};
  co_await set_engine_status(app, shared->engine_status, std::move(status));
}

asio::awaitable<void> announce_active_model(const App& app, runtime::PeerBroadcast peers, std::string id) {
  (void)peers.send(status::build_active_model_changed_event(id));
  if (app.window) {
    storage::json::Writer w;
    w.begin_object().key("id").string(id).end_object();
    (void)app.window->emit(events::kActiveModelChanged, w.take());
  }
  if (app.state && app.state->push_director_status) co_await app.state->push_director_status();
}

asio::awaitable<void> broadcast_active_model_changed(const App& app, runtime::PeerBroadcast peers, std::string id) {
  co_await announce_active_model(app, peers, id);
  log::info(kTarget, "engine watcher: active_model_changed broadcast (autoload path)", {{"id_len", id.size()}});
}

// ---- the engine's own pick ----

void mark_own_pick(const EngineContext& cells, std::optional<OwnPick> pick) {
  if (!cells.own_pick) return;
  std::lock_guard lock(cells.own_pick->mutex);
  cells.own_pick->value = std::move(pick);
}

std::optional<OwnPick> own_pick_of(const EngineContext& cells, std::string_view id) {
  if (!cells.own_pick) return std::nullopt;
  std::lock_guard lock(cells.own_pick->mutex);
  const auto& pick = cells.own_pick->value;
  if (!pick || pick->id != id) return std::nullopt;
  return pick;
}

namespace {

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// `head` + the cause as the end of a sentence + `tail`, within a status's detail: the cause loses its
// trailing blanks and a dangling ':', ';' or ',', gains a stop unless it has one, and is cut with "…" when
// the whole would not fit.
std::string with_cause(std::string_view head, std::string_view cause, std::string_view tail) {
  constexpr std::string_view kEllipsis = "\u2026";
  std::string_view c = diagnostics::text::trim(cause);
  while (!c.empty() && (c.back() == ':' || c.back() == ';' || c.back() == ',')) {
    c.remove_suffix(1);
    c = diagnostics::text::trim_end(c);
  }
  if (c.empty()) {
    // No cause to give: the head's own words end the sentence.
    std::string out(diagnostics::text::trim_end(head));
    while (!out.empty() && out.back() == ':') out.pop_back();
    out.push_back('.');
    out.append(tail);
    return out;
  }
  const std::size_t room = EngineStatus::kDetailChars;
  const std::size_t fixed = char_count(head) + char_count(tail) + 1;
  std::string cause_text(c);
  if (fixed + char_count(c) > room && fixed + 8 < room) {
    cause_text = std::string(diagnostics::text::trim_end(diagnostics::text::first_chars(c, room - fixed - 1)));
    cause_text += kEllipsis;
  }
  const bool stopped = cause_text.ends_with('.') || cause_text.ends_with('!') || cause_text.ends_with('?') ||
                       cause_text.ends_with(kEllipsis);
  std::string out(head);
  out.append(cause_text);
  if (!stopped) out.push_back('.');
  out.append(tail);
  return out;
}

}  // namespace

std::string gave_way_note(std::string_view file, std::string_view cause, std::string_view used) {
  std::string head(file);
  head.append(" could not be started: ");
  std::string tail(" ");
  tail.append(used).append(" is used instead.");
  return with_cause(head, cause, tail);
}

std::string none_started_detail(std::string_view file, std::string_view cause) {
  std::string head("No model could be started. ");
  head.append(file).append(": ");
  return with_cause(head, cause, "");
}

bool is_load_failure(const EngineStatus& status) {
  return status.stage == EngineStage::failed && status.error && status.detail &&
         server::errors::is_load_failure(*status.error);
}

asio::awaitable<EngineStatus> ready_status(const EngineContext& cells) {
  auto ready = EngineStatus::of(true, 100, EngineStage::ready);
  const auto active = co_await read_copy(cells.active_llm_model_id);
  if (!active) co_return ready;
  const auto pick = own_pick_of(cells, *active);
  if (!pick || pick->note.empty()) co_return ready;
  co_return ready.with_detail(pick->note);
}

// ---- watcher ----

asio::awaitable<void> auto_select_default_model(App app, EngineContext cells, fail_ledger::SharedLedger ledger) {
  if (co_await read_copy(cells.active_llm_model_id)) co_return;
  const auto backend = co_await read_copy(cells.llm_backend);
  if (!backend) co_return;
  auto models = co_await backend->list_models();
  if (!models) co_return;
  // A file whose header does not read, or that is cut short, would only fail to load: the pick passes over
  // it, and over one that could not be started twice in a row.
  auto startable = [&](const ModelInfo& m) {
    if (!m.pickable()) return false;
    if (!ledger) return true;
    std::lock_guard lock(ledger->mutex);
    return !ledger->value.is_tombstoned(m.id);
  };
  const auto first = std::find_if(models->begin(), models->end(), startable);
  if (first == models->end()) co_return;
  std::optional<std::string> chosen;
  {
    auto active = co_await cells.active_llm_model_id->write();
    // A model the user picked meanwhile wins.
    if (!active->has_value()) {
      *active = first->id;
      chosen = first->id;
      mark_own_pick(cells, OwnPick{first->id, {}});
    }
  }
  if (chosen) co_await broadcast_active_model_changed(app, cells.peer_broadcast, std::move(*chosen));
}

asio::awaitable<void> maybe_emit_auto_loaded(App app, EngineContext cells,
                                             std::shared_ptr<std::atomic<bool>> auto_loaded,
                                             std::optional<std::string> last_active) {
  if (auto_loaded->load()) co_return;
  if (!last_active) {
    auto_loaded->store(true);
    co_return;
  }
  if (!(co_await read_copy(cells.engine_status)).ready) co_return;
  const auto active = co_await read_copy(cells.active_llm_model_id);
  if (!active) co_return;
  if (*active != *last_active) {
    auto_loaded->store(true);
    co_return;
  }
  bool expected = false;
  if (!auto_loaded->compare_exchange_strong(expected, true)) co_return;
  std::expected<void, std::string> emitted = std::unexpected(std::string("no window"));
  if (app.window) {
    storage::json::Writer w;
    w.begin_object().key("model_id").string(*active).end_object();
    emitted = app.window->emit(events::kEngineAutoLoaded, w.take());
  }
  if (emitted) {
    log::info(kTarget, "engine auto-loaded last-active model", {{"id_len", active->size()}});
  } else {
    log::warn(kTarget, "failed to emit engine:auto_loaded", {{"error", emitted.error()}});
  }
  co_await broadcast_active_model_changed(app, cells.peer_broadcast, *active);
}

WatcherRun WatcherRun::start(const EngineContext& cells) {
  WatcherRun run;
  run.ledger = fail_ledger::make_shared_ledger();
  // Without waiting: a writer holding the id right now leaves the question of the auto-load open.
  if (auto active = cells.active_llm_model_id->try_read()) run.last_active = **active;
  run.auto_loaded = std::make_shared<std::atomic<bool>>(false);
  run.looks = std::make_shared<std::atomic<std::uint64_t>>(0);
  return run;
}

namespace {

// What a watcher waiting for a change looks at besides its wake counter: the active id and the folders a
// preparation takes its models from.
struct ChangeInputs {
  std::uint64_t wake = 0;
  std::optional<std::string> active;
  std::vector<std::filesystem::path> model_dirs;
  std::filesystem::path download_dir;

  friend bool operator==(const ChangeInputs&, const ChangeInputs&) = default;
};

asio::awaitable<ChangeInputs> change_inputs(const EngineContext& cells) {
  ChangeInputs in;
  if (cells.watcher_wake) in.wake = cells.watcher_wake->load();
  in.active = co_await read_copy(cells.active_llm_model_id);
  if (cells.settings) {
    auto settings = co_await cells.settings->read();
    in.model_dirs = settings->model_dirs;
    in.download_dir = settings->download_paths.llm;
  }
  co_return in;
}

std::uint64_t failures_recorded(const fail_ledger::SharedLedger& ledger) {
  std::lock_guard lock(ledger->mutex);
  return ledger->value.failures_recorded();
}

// The attempt ended in a failure that the next attempt would meet again unless something changes: no model,
// no readable model, or the model it would start failed too often to be started again (a user's choice, or
// the last of the engine's own picks). An attempt that itself counted a failed start does not wait: the next
// one may start another model.
asio::awaitable<std::optional<std::string>> failure_only_a_change_mends(const EngineContext& cells,
                                                                        const fail_ledger::SharedLedger& ledger,
                                                                        std::uint64_t recorded_before) {
  // A switch or a re-warm holds the engine: it reports, and the watcher keeps probing.
  if (cells.switch_lock && cells.switch_lock->is_locked()) co_return std::nullopt;
  const auto status = co_await read_copy(cells.engine_status);
  if (status.stage != EngineStage::failed || !status.error) co_return std::nullopt;
  const std::string& error = *status.error;
  if (error == "no_models_installed" || error == "no_readable_models") co_return error;
  if (failures_recorded(ledger) != recorded_before) co_return std::nullopt;
  const auto active = co_await read_copy(cells.active_llm_model_id);
  if (!active) co_return std::nullopt;
  std::optional<fail_ledger::FailRecord> record;
  {
    std::lock_guard lock(ledger->mutex);
    if (ledger->value.is_tombstoned(*active)) record = ledger->value.snapshot(*active);
  }
  if (!record) co_return std::nullopt;
  // The status reports that model's remembered failure, not one of its own (an installer's, a spawn's).
  const std::string code = record->code.empty() ? "llama_server_crashed_during_probe" : record->code;
  if (code != error) co_return std::nullopt;
  co_return error;
}

// Returns once something changed that may mend the failure, or an image job or an unload needs the loop's
// own handling; no probe, no preparation, no log line meanwhile.
asio::awaitable<void> wait_for_change(const EngineContext& cells, const ChangeInputs& seen,
                                      std::chrono::milliseconds step, std::atomic<std::uint64_t>& looks,
                                      const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    co_await sleep_for(step, stop);
    if (stop.stop_requested()) co_return;
    const bool image_or_unload = cells.image_jobs_in_flight->load() != 0 || cells.llm_unloaded->load();
    const auto now = co_await change_inputs(cells);
    // A switch or a warm-up started a server meanwhile: supervise it.
    const auto child = co_await slot::current_child(cells.llama_server_child);
    looks.fetch_add(1);
    if (image_or_unload || now != seen || child) co_return;
  }
}

}  // namespace

void wake_watcher(const runtime::SharedCounter& wake) {
  if (wake) wake->fetch_add(1);
}

asio::awaitable<void> watcher_task(App app, EngineContext cells, WatcherRun run, EngineOptions options,
                                   std::stop_token stop) {
  const auto& ep = options.endpoints;
  std::uint64_t recovery = 0;
  // Made anew to forget an outstanding warning without a line.
  std::optional<diagnostics::RepeatedWarning> recovery_warning(std::in_place);
  auto recovered = [&] { recovery_warning->cleared(kTarget, "engine watcher recovered"); };
  // A change is looked for as often as the image side's step, never less often than the watcher's period.
  const auto change_step = std::min(kImageBusyStep, ep.watcher_period);
  auto image_busy = [&] { return cells.image_jobs_in_flight->load() != 0; };
  while (!stop.stop_requested()) {
    if (image_busy()) {
      run.looks->fetch_add(1);
      co_await sleep_for(kImageBusyStep, stop);
      continue;
    }
    if (cells.llm_unloaded->load()) {
      co_await sleep_for(ep.watcher_period, stop);
      continue;
    }
    // Taken before the attempt, so a change during it still counts.
    const auto inputs = co_await change_inputs(cells);
    const auto recorded_before = failures_recorded(run.ledger);
    std::optional<std::string> waits_for_change;
    try {
      co_await prepare_once(app, cells, run.ledger, recovery, options);
      co_await maybe_emit_auto_loaded(app, cells, run.auto_loaded, run.last_active);
      waits_for_change = co_await failure_only_a_change_mends(cells, run.ledger, recorded_before);
    } catch (const std::exception& e) {
      // The watcher outlives any one attempt.
      log::error(kTarget, "engine prepare attempt threw", {{"error", e.what()}});
    }
    if (waits_for_change) {
      // Nothing runs and nothing new can be tried: preparing again would fail the same way. Whatever failed
      // probes were said has not recovered; this line says what comes instead.
      recovery_warning.emplace();
      log::info(kTarget, "engine watcher waiting for a change", {{"cause", *waits_for_change}});
      co_await wait_for_change(cells, inputs, change_step, *run.looks, stop);
      continue;
    }
    co_await sleep_for(ep.watcher_period, stop);
    if (stop.stop_requested()) break;
    if (image_busy() || cells.llm_unloaded->load()) continue;

    const bool healthy =
        co_await slot::owned_server_healthy(cells.llama_server_child, ep.port, ep.watcher_probe_timeout);
    if (healthy) {
      recovered();
      try {
        auto ready = co_await ready_status(cells);
        co_await set_engine_status(app, cells.engine_status, std::move(ready));
        co_await auto_select_default_model(app, cells, run.ledger);
        co_await maybe_emit_auto_loaded(app, cells, run.auto_loaded, run.last_active);
      } catch (const std::exception& e) {
        log::error(kTarget, "engine watcher step threw", {{"error", e.what()}});
      }
      continue;
    }
    if (image_busy()) continue;
    if (recovery < std::numeric_limits<std::uint64_t>::max()) ++recovery;
    recovery_warning->occurred(kTarget, "starting", "engine watcher recovery",
                              {{"count", recovery}, {"stage", "starting"}});
  }
}

void spawn_watcher(runtime::IoRuntime& runtime, App app, EngineContext cells, EngineOptions options) {
  auto run = WatcherRun::start(cells);
  runtime.spawn(watcher_task(std::move(app), std::move(cells), std::move(run), std::move(options)));
}

}  // namespace quorva::llm::engine
