#include "network/bridge/handlers/runtime_settings/generate/pump.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/bridge/handlers/runtime_settings/generate/pulse.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::generate::pump {
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::handlers::runtime_settings::generate::pump";

std::atomic<std::uint64_t> g_next_stream{1};

asio::awaitable<void> remove_cancel_entry(const router::SessionCancelFlags& flags, const std::string& request_id) {
  auto guard = co_await flags->lock();
  guard->erase(request_id);
}

template <class Edit>
void edit_own_entry(job_records::GenerateReplays& replays, const job_records::ReplayKey& key,
                    std::uint64_t stream, Edit& edit) {
  auto it = replays.find(key);
  if (it != replays.end() && it->second.stream == stream) edit(it->second);
}

// Runs `edit` on the stream's own entry, when it is still there.
template <class Edit>
asio::awaitable<void> with_own_entry(const ReplayCell& replays, const job_records::ReplayKey& key,
                                     std::uint64_t stream, Edit edit) {
  auto guard = co_await replays->lock();
  edit_own_entry(*guard, key, stream, edit);
}

// A frame the outbound queue could not take at once: waits for room. False when it is closed.
asio::awaitable<bool> queue_frame_when_room(framing::OutboundSender outbound, json frame) {
  auto pushed = framing::push_json(std::move(outbound), std::move(frame));
  co_return (co_await std::move(pushed)).has_value();
}

}  // namespace

std::string_view reason_for(const llm::BackendError& error) {
  using Kind = llm::BackendError::Kind;
  switch (error.kind) {
    case Kind::not_configured:
    case Kind::unreachable:
      return "ollama_unreachable";
    case Kind::model_not_found:
      return "ollama_no_active_model";
    case Kind::model_load_failed:
      return "model_load_failed";
    case Kind::unsupported:
      return "unsupported_model";
    case Kind::too_large:
      return "model_too_large";
    case Kind::internal:
      break;
  }
  return "internal_error";
}

void evict_lru_replays(job_records::GenerateReplays& replays, std::size_t cap) {
  if (replays.size() <= cap) return;
  struct Row {
    job_records::ReplayKey key;
    Clock::time_point last;
    bool done;
  };
  std::vector<Row> rows;
  rows.reserve(replays.size());
  for (const auto& [key, entry] : replays) rows.push_back({key, entry.last_activity, entry.done});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.done != b.done) return a.done;
    return a.last < b.last;
  });
  const std::size_t excess = replays.size() - cap;
  for (std::size_t i = 0; i < excess; ++i) replays.erase(rows[i].key);
}

// An entry's last_activity is never the clock's zero (the machine's boot): the stream that makes the entry
// stamps it with the clock's now.
void prune_replays(job_records::GenerateReplays& replays, const std::set<std::string>& paired,
                   Clock::time_point now) {
  std::erase_if(replays, [&](const auto& item) {
    const auto& entry = item.second;
    if (now - entry.last_activity < kReplayIdle) return false;
    return entry.done || (entry.owner_device_id && !paired.contains(*entry.owner_device_id));
  });
}

asio::awaitable<void> stream_error_and_clear(const llm::BackendError& error, const std::string& request_id,
                                             framing::OutboundSender outbound,
                                             router::SessionCancelFlags cancel_flags) {
  const auto reason = reason_for(error);
  log::warn(kTarget, "bridge: backend stream open failed",
            {{"request_id", request_id}, {"reason", reason}, {"detail", error.text()}});
  (void)co_await framing::push_json(outbound, reply::err_message(request_id, reason));
  co_await remove_cancel_entry(cancel_flags, request_id);
}

asio::awaitable<void> pump_stream_to_frames(PreparedGeneration g, llm::TokenReceiver tokens) {
  const job_records::ReplayKey key{g.device_id, g.request_id};
  const std::uint64_t stream = g_next_stream.fetch_add(1);
  {
    auto guard = co_await g.replays->lock();
    job_records::GenerateReplay entry;
    entry.owner_device_id = g.device_id;
    entry.last_activity = Clock::now();
    entry.stream = stream;
    entry.cancel = g.cancel;
    (*guard)[key] = std::move(entry);
    evict_lru_replays(*guard, kMaxReplays);
  }
  pulse::begin_runtime_stream(g.app, *g.pulse, g.ctx_max);

  bool live = true;
  bool first_sent = false;
  bool stopped = false;  // by the cancel flag: the phone's cancel or its session's end (which marks `cut`)
  std::optional<llm::BackendError> failure;
  // A token already waiting is taken without suspending. Otherwise the pump only suspends when the outbound
  // queue is full, so a paced token costs one wake-up of this strand and nothing more. In a burst the pump
  // yields before each further token, so the writer sends each frame as it used to instead of the whole
  // burst at its end.
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto item = tokens.try_receive();
    if (item) {
      co_await asio::post(executor, asio::use_awaitable);
    } else {
      item = co_await tokens.receive();
      if (!item) break;
    }
    if (g.cancel->load()) {
      log::info(kTarget, "bridge: generation cancelled", {{"request_id", g.request_id}});
      stopped = true;
      break;
    }
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    const std::string& token = **item;
    pulse::observe_runtime_token(g.app, *g.pulse);
    auto record = [&token](job_records::GenerateReplay& e) {
      e.tokens.push_back(token);
      e.last_activity = Clock::now();
    };
    // The map is nearly always free: taken at once, it costs no trip through the scheduler.
    if (auto guard = g.replays->try_lock()) {
      edit_own_entry(**guard, key, stream, record);
    } else {
      auto edited = with_own_entry(g.replays, key, stream, record);
      co_await std::move(edited);
    }
    if (!live) continue;
    json payload = json::object();
    payload["delta"] = token;
    if (!first_sent) {
      first_sent = true;
      payload["queue_depth"] = g.queue_depth;
    }
    json frame = reply::ok(g.request_id, "token", std::move(payload));
    auto bytes = framing::serialize_frame(frame);
    if (!bytes) {
      live = false;
      continue;
    }
    auto offered = g.outbound.try_send(std::move(*bytes));
    if (!offered) {
      if (offered.error() == runtime::ChannelError::closed) {
        live = false;
        continue;
      }
      auto queued = queue_frame_when_room(g.outbound, std::move(frame));
      if (!co_await std::move(queued)) live = false;
    }
  }

  if (failure) {
    const auto reason = std::string(reason_for(*failure));
    log::warn(kTarget, "bridge: backend stream errored mid-generation",
              {{"request_id", g.request_id}, {"reason", reason}, {"detail", failure->text()}});
    pulse::finish_runtime_stream(g.app, *g.pulse);
    co_await with_own_entry(g.replays, key, stream, [&](job_records::GenerateReplay& e) {
      e.done = true;
      e.error = reason;
      e.last_activity = Clock::now();
    });
    if (live) (void)co_await framing::push_json(g.outbound, reply::err_message(g.request_id, reason));
  } else {
    pulse::finish_runtime_stream(g.app, *g.pulse);
    co_await with_own_entry(g.replays, key, stream, [&](job_records::GenerateReplay& e) {
      e.done = true;
      // The backend finished the answer before the stream looked at the flag again: nothing was cut.
      if (!stopped) e.cut = false;
      e.last_activity = Clock::now();
    });
    if (live) (void)co_await framing::push_json(g.outbound, reply::ok(g.request_id, "done", json::object()));
  }
  co_await remove_cancel_entry(g.cancel_flags, g.request_id);
  // Dropping the receiver here ends the backend's request.
}

asio::awaitable<void> run_chat_generate_stream(PreparedGeneration g, std::vector<llm::ChatMessage> messages,
                                               llm::ChatGenerateOptions options) {
  log::info(kTarget, "bridge: chat generate_stream starting",
            {{"request_id", g.request_id}, {"msgs", messages.size()}});
  auto opened = co_await g.backend->generate_chat_stream(g.model_id, std::move(messages), g.sampling,
                                                         std::move(options));
  if (!opened) {
    co_await stream_error_and_clear(opened.error(), g.request_id, g.outbound, g.cancel_flags);
    co_return;
  }
  co_await pump_stream_to_frames(std::move(g), std::move(*opened));
}

asio::awaitable<void> run_prompt_generate_stream(PreparedGeneration g, std::string prompt) {
  log::info(kTarget, "bridge: legacy generate_stream starting",
            {{"request_id", g.request_id}, {"prompt_len", prompt.size()}});
  auto opened = co_await g.backend->generate_stream(g.model_id, std::move(prompt), g.sampling);
  if (!opened) {
    co_await stream_error_and_clear(opened.error(), g.request_id, g.outbound, g.cancel_flags);
    co_return;
  }
  co_await pump_stream_to_frames(std::move(g), std::move(*opened));
}

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate::pump
