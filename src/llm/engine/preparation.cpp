// Engine preparation: one attempt to bring the local llama-server to "ready" (declared in llm/engine.hpp).

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

#include "diagnostics/engine_log.hpp"
#include "diagnostics/log.hpp"
#include "llm/engine.hpp"
#include "llm/engine/slot.hpp"
#include "llm/engine/swap.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/health.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn.hpp"
#include "runtime/blocking.hpp"

namespace quorva::llm::engine {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogTailLines = 200;
constexpr std::chrono::milliseconds kStaleKillPause{500};

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> record_success(const EngineContext& cells, const fail_ledger::SharedLedger& ledger) {
  auto active = co_await cells.active_llm_model_id->read();
  if (!active->has_value()) co_return;
  std::lock_guard lock(ledger->mutex);
  ledger->value.record_success(**active);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The id under which the served file is listed: the listed model whose id resolves to that file, else its
// stem. Blocking.
std::optional<std::string> listed_id_for(const server::sidecar::ModelPlaces& places, const fs::path& model_path) {
  const std::string stem = metadata::filename::file_stem_lossy(model_path.filename());
  if (stem.empty()) return std::nullopt;
  for (const auto& m : server::scan::scan_models(places)) {
    const auto resolved = server::sidecar::resolve_model_path(places, m.id);
    if (resolved && server::sidecar::same_path(*resolved, model_path)) return m.id;
  }
  return stem;
}

// The file name a listed id resolves to, else the id itself. Blocking.
std::string file_name_of(const server::sidecar::ModelPlaces& places, const std::string& id) {
  const auto path = server::sidecar::resolve_model_path(places, id);
  return path ? metadata::filename::lossy_utf8(path->filename().native()) : id;
}

}  // namespace

std::string engine_log_tail(std::string_view text) {
  static constexpr std::string_view kDumps[] = {"tokenizer.ggml.tokens", "tokenizer.ggml.merges",
                                                "tokenizer.ggml.scores", "tokenizer.ggml.token_type"};
  std::deque<std::string_view> kept;
  auto keep = [&](std::string_view line) {
    const std::string lower = ascii_lower(line);
    for (auto dump : kDumps)
      if (lower.find(dump) != std::string::npos) return;
    kept.push_back(line);
    if (kept.size() > kLogTailLines) kept.pop_front();
  };
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    keep(line);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

asio::awaitable<void> prepare_once(App app, EngineContext cells, fail_ledger::SharedLedger ledger, std::uint64_t count,
                                   EngineOptions options) {
  const auto& ep = options.endpoints;
  const auto& status = cells.engine_status;

  // 1. The GPU belongs to an image generation.
  if (cells.image_jobs_in_flight->load() != 0) {
    log::debug(kTarget, "engine prepare skipped \u2014 image generation in flight (no respawn)", {{"count", count}});
    co_return;
  }

  // A switch or a re-warm is replacing the server right now and publishes its own statuses.
  if (cells.switch_lock && cells.switch_lock->is_locked()) {
    log::debug(kTarget, "engine prepare skipped \u2014 a model switch holds the engine", {{"count", count}});
    co_return;
  }

  // 2.
  const bool was_ready = (co_await read_copy(status)).ready;
  if (!was_ready) {
    co_await set_status(app, status, false, 5, EngineStage::probing);
    log::info(kTarget, "engine prepare stage", {{"count", count}, {"stage", "probing"}});
  }

  // 3-4. Only our own live child counts as a running server.
  if (co_await slot::owned_server_healthy(cells.llama_server_child, ep.port, ep.watcher_probe_timeout)) {
    if (!was_ready) {
      auto ready = co_await ready_status(cells);
      co_await set_engine_status(app, status, std::move(ready));
      log::info(kTarget, "engine prepare stage", {{"count", count}, {"stage", "ready"}});
    }
    co_await record_success(cells, ledger);
    co_await auto_select_default_model(app, cells, ledger);
    co_return;
  }
  if (co_await server::health::probe(ep.watcher_probe_timeout, ep.port)) {
    // Something answers on our port that is not our child: a server left over from an earlier run.
    const auto program = co_await runtime::blocking([&] { return server::installer::binary_path(options.installer); });
    const auto killed =
        co_await runtime::blocking([&] { return server::spawn::kill_stale_quorva_processes(program, ep); });
    log::warn(kTarget, "engine found running llama-server without a child handle",
              {{"count", killed}, {"reason", "unowned_llama_server"}});
    if (killed > 0) co_await pause(kStaleKillPause);
  }

  // 5. Install when missing.
  if (!co_await server::installer::is_installed(options.installer)) {
    co_await set_status(app, status, false, 20, EngineStage::installing);
    log::info(kTarget, "engine prepare stage", {{"count", count}, {"stage", "installing"}});
    auto installed = co_await server::installer::install(app.window, options.installer);
    if (!installed) {
      co_await set_failed(app, status, std::string(server::installer::code(installed.error())), count);
      co_return;
    }
  }

  // 6. Choose the model, from the places and with the launch settings of the live settings.
  const auto settings = co_await read_copy(cells.settings);
  const auto places = co_await runtime::blocking([&] { return server::sidecar::ModelPlaces::of(settings); });
  const auto active = co_await read_copy(cells.active_llm_model_id);
  std::optional<fs::path> model_path;
  // An own pick that could not be started twice in a row gives way to the next model; a model the user or
  // a phone chose is not swapped for another behind their back.
  std::optional<fail_ledger::FailRecord> gave_way;
  if (active) {
    std::optional<fail_ledger::FailRecord> tombstone;
    {
      std::lock_guard lock(ledger->mutex);
      if (ledger->value.is_tombstoned(*active))
        tombstone = ledger->value.snapshot(*active).value_or(fail_ledger::FailRecord{});
    }
    if (tombstone && tombstone->code.empty()) tombstone->code = "llama_server_crashed_during_probe";
    if (tombstone && !own_pick_of(cells, *active)) {
      const auto file = co_await runtime::blocking([&] { return file_name_of(places, *active); });
      auto failed = EngineStatus::failed_with_detail(tombstone->code, tombstone->detail).for_model(*active, file);
      co_await set_failed_status(app, status, std::move(failed), count);
      co_return;
    }
    if (tombstone) {
      gave_way = std::move(tombstone);
    } else {
      model_path = co_await runtime::blocking([&] { return server::sidecar::resolve_model_path(places, *active); });
    }
  }
  std::optional<std::string> pick;
  if (!model_path) {
    const auto models = co_await runtime::blocking([&] { return server::scan::scan_models(places, active); });
    // A file whose header does not read, or that stops before its tensor data ends, would only fail to load,
    // and as the adopted active model it would be tried again and again: the pick passes over it. A model the
    // user chose is still tried (above).
    {
      std::lock_guard lock(ledger->mutex);
      for (const auto& m : models) {
        if (m.pickable() && !ledger->value.is_tombstoned(m.id)) {
          pick = m.id;
          break;
        }
      }
    }
    const bool none_reads =
        std::none_of(models.begin(), models.end(), [](const ModelInfo& m) { return m.pickable(); });
    if (pick) {
      model_path = co_await runtime::blocking([&] { return server::sidecar::resolve_model_path(places, *pick); });
    } else if (gave_way) {
      const auto file = co_await runtime::blocking([&] { return file_name_of(places, *active); });
      co_await set_failed_with_detail(app, status, gave_way->code, none_started_detail(file, gave_way->detail),
                                      count);
      co_return;
    } else if (!models.empty() && none_reads) {
      co_await set_failed(app, status, "no_readable_models", count);
      co_return;
    }
  }
  if (gave_way && pick && model_path) {
    const auto file = co_await runtime::blocking([&] { return file_name_of(places, *active); });
    std::string note = gave_way_note(file, gave_way->detail, model_path->filename().string());
    bool replaced = false;
    {
      auto w = co_await cells.active_llm_model_id->write();
      if (*w == active) {
        *w = *pick;
        replaced = true;
      }
    }
    if (!replaced) co_return;  // the user chose meanwhile: the watcher looks again
    log::warn(kTarget, "engine prepare stage: own pick gave way", {{"count", count}, {"token", gave_way->code}});
    mark_own_pick(cells, OwnPick{*pick, std::move(note)});
    co_await broadcast_active_model_changed(app, cells.peer_broadcast, *pick);
  }
  if (!model_path) {
    co_await set_failed(app, status, "no_models_installed", count);
    co_return;
  }

  // 7. An image generation started meanwhile: do not load a second model into the GPU.
  if (cells.image_jobs_in_flight->load() != 0) {
    log::debug(kTarget, "engine prepare aborted before spawn \u2014 image generation in flight (no double-load)",
               {{"count", count}});
    co_return;
  }

  // A switch or a re-warm is replacing the server: it reports, and the watcher looks again later.
  auto switch_hold = swap::try_hold(cells.switch_lock);
  if (!switch_hold) {
    log::debug(kTarget, "engine prepare skipped \u2014 a model switch holds the engine", {{"count", count}});
    co_return;
  }

  // 8. Start the server. The slot stays locked from taking the old child out until the new one is in, so
  // no concurrent start can leave a second server on the port.
  co_await set_status(app, status, false, 75, EngineStage::starting);
  log::info(kTarget, "engine prepare stage", {{"count", count}, {"stage", "starting"}});
  const auto program = co_await runtime::blocking([&] { return server::installer::binary_path(options.installer); });
  slot::ChildRef ours;
  server::spawn::stderr_capture::StderrHandle capture;
  {
    auto guard = co_await cells.llama_server_child->lock();
    if (guard->has_value()) {
      std::optional<runtime::process::Child> old = std::move(*guard);
      guard->reset();
      if (old->valid()) (void)co_await old->kill_and_wait();
    }
    auto started = co_await server::spawn::spawn_serve_detached_capturing(*model_path, program,
                                                                          settings.active_runtime_config, ep);
    if (!started) {
      {
        auto path = co_await cells.running_model_path->write();
        path->reset();  // the old server, if any, is gone
      }
      guard.unlock();
      const auto& error = started.error();
      if (error.kind == runtime::process::SpawnError::Kind::not_found) {
        co_await set_failed(app, status, "binary_not_found", count);
      } else if (error.kind == runtime::process::SpawnError::Kind::port_in_use) {
        co_await set_failed_with_detail(app, status, "spawn_failed", error.text(), count);
      } else {
        co_await set_failed(app, status, "spawn_failed", count);
      }
      co_return;
    }
    ours = slot::ChildRef{started->child.pid(), started->child.exit_watch()};
    capture = std::move(started->stderr_capture);
    *guard = std::move(started->child);
    auto path = co_await cells.running_model_path->write();
    *path = model_path->string();
  }

  // 9. Adopt the served model as active when none was chosen.
  if (!co_await read_copy(cells.active_llm_model_id)) {
    const auto served = *model_path;
    const auto id = co_await runtime::blocking([&] { return listed_id_for(places, served); });
    if (id) {
      bool adopted = false;
      {
        auto w = co_await cells.active_llm_model_id->write();
        if (!w->has_value()) {
          *w = *id;
          adopted = true;
        }
      }
      if (adopted) {
        mark_own_pick(cells, OwnPick{*id, {}});
        co_await broadcast_active_model_changed(app, cells.peer_broadcast, *id);
      }
    }
  }

  // 10. Wait; a child that exits ends the wait at once.
  const auto outcome = co_await server::health::wait_for_ready(ep.ready_budget, ours.watch, ep);

  // 11. Ready.
  if (outcome == server::health::ReadyOutcome::ready) {
    const auto now = co_await slot::current_child(cells.llama_server_child);
    if (!now || now->pid != ours.pid) co_return;  // replaced meanwhile: that path reports
    auto ready = co_await ready_status(cells);
    co_await set_engine_status(app, status, std::move(ready));
    capture = {};
    co_await record_success(cells, ledger);
    co_await auto_select_default_model(app, cells, ledger);
    log::info(kTarget, "engine prepare stage", {{"count", count}, {"stage", "ready"}});
    co_return;
  }

  // 12. No answer in time, or the child died.
  server::spawn::stderr_capture::Drained drained;
  {
    auto guard = co_await cells.llama_server_child->lock();
    if (!guard->has_value() || (*guard)->pid() != ours.pid) co_return;  // not ours any more: step aside
    std::optional<runtime::process::Child> child = std::move(*guard);
    guard->reset();
    drained = co_await server::spawn::stop_and_drain(*child, std::move(capture));
    auto path = co_await cells.running_model_path->write();
    path->reset();
  }
  const auto failure = swap::classify_exit(drained, *model_path);
  const std::string tail = engine_log_tail(drained.full);
  const std::string path_text = model_path->string();
  co_await runtime::blocking([&] {
    diagnostics::engine_log::append_failure(ep.resolved_logs_dir(), "engine_prepare", path_text, failure.code, tail);
  });
  log::debug(kTarget, "engine readiness wait ended", {{"outcome", server::health::to_string(outcome)}});

  const auto id = co_await read_copy(cells.active_llm_model_id);
  if (id) {
    fail_ledger::FailRecord record;
    {
      std::lock_guard lock(ledger->mutex);
      record = ledger->value.record_failure(*id, failure.code, failure.message);
    }
    if (record.consecutive_fails >= 2) {
      log::error(kTarget, "engine prepare stage: model tombstoned after consecutive fails",
                 {{"count", count},
                  {"consecutive_fails", record.consecutive_fails},
                  {"id_len", id->size()},
                  {"token", failure.code}});
    }
  }
  // Which file could not be started, beside why: the list may hold several models of one name.
  auto failed = EngineStatus::failed_with_detail(failure.code, failure.message);
  if (id) failed = failed.for_model(*id, metadata::filename::lossy_utf8(model_path->filename().native()));
  co_await set_failed_status(app, status, std::move(failed), count);
}

}  // namespace quorva::llm::engine
