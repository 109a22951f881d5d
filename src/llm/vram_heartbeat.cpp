/*
 * Publishes the free GPU memory to the desktop window and to the peers, but only when the reading
 * changes. The loop makes one check at once and then one per period; each check asks nvidia-smi
 * through the blocking pool, compares the answer with the last reading and sends on a difference.
 * The last reading and the record of emit failures belong to the loop and are lent to every check.
 */
#include "llm/vram_heartbeat.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "diagnostics/log.hpp"
#include "llm/events.hpp"
#include "llm/vram_probe.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::llm::vram_heartbeat {

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::vram_heartbeat";

nlohmann::json reading_value(std::optional<std::uint64_t> free_mib) {
  return free_mib ? nlohmann::json(*free_mib) : nlohmann::json(nullptr);
}

}  // namespace

std::string window_payload(std::optional<std::uint64_t> free_mib) {
  storage::json::Writer w;
  w.begin_object().key("free_mib").integer_or_null(free_mib).end_object();
  return w.take();
}

nlohmann::json phone_message(std::optional<std::uint64_t> free_mib) {
  return nlohmann::json{{"free_mib", reading_value(free_mib)},
                        {"request_id", nullptr},
                        {"type", "vram_status"},
                        {"verb", "vram_status"}};
}

boost::asio::awaitable<void> tick_once(runtime::AppHandle& app, const PeerSender& peers, LastReading& last,
                                       Endpoints endpoints, diagnostics::RepeatedWarning* emit_failures) {
  std::optional<std::uint64_t> reading;
  try {
    reading = co_await runtime::blocking(
        [&] { return vram_probe::try_nvidia_smi("memory.free", endpoints.gpu_query_timeout, endpoints); });
  } catch (const std::exception&) {
    // A failed query counts as no reading, so it goes out as null instead of ending the heartbeat.
    reading.reset();
  }

  {
    // The block ends the read access before write access is asked for; holding both could make the
    // task wait for itself.
    auto r = co_await last.read();
    if (*r == reading) co_return;
  }
  {
    // Stored before sending, so a failed emit is not tried again until the reading changes.
    auto w = co_await last.write();
    *w = reading;
  }

  if (auto emitted = app.emit(events::kVramProbeChanged, window_payload(reading)); !emitted) {
    if (emit_failures) {
      emit_failures->occurred(kTarget, emitted.error(), "vram_heartbeat: emit failed", {{"error", emitted.error()}});
    } else {
      log::warn(kTarget, "vram_heartbeat: emit failed", {{"error", emitted.error()}});
    }
  } else if (emit_failures) {
    emit_failures->cleared(kTarget, "vram_heartbeat: emit recovered");
  }
  // Runs whether or not the window emit worked.
  peers.send(phone_message(reading));
  if (reading) log::debug(kTarget, "vram_heartbeat: published", {{"free_mib", *reading}});
  else log::debug(kTarget, "vram_heartbeat: published", {{"free_mib", "null"}});
}

boost::asio::awaitable<void> run(std::shared_ptr<runtime::AppHandle> app, PeerSender peers, Options options) {
  auto last = std::make_shared<LastReading>();
  auto emit_failures = std::make_shared<diagnostics::RepeatedWarning>();
  co_await tick_once(*app, peers, *last, options.endpoints, emit_failures.get());

  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    // Deadlines are absolute, so the time a check takes does not add up: with a 5 s period and a 1
    // s check the wait is 4 s. If a tick due at 10 s comes at 13 s, the next is due at 18 s, with
    // no burst to catch up.
    next += options.period;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // A tick that came late (a slow check, a suspended process) shifts the schedule.
    if (const auto now = Clock::now(); now > next) next = now;
    co_await tick_once(*app, peers, *last, options.endpoints, emit_failures.get());
  }
}

void spawn_heartbeat(runtime::IoRuntime& runtime, std::shared_ptr<runtime::AppHandle> app, PeerSender peers,
                     Options options) {
  runtime.spawn(run(std::move(app), std::move(peers), std::move(options)));
}

}  // namespace quorva::llm::vram_heartbeat
