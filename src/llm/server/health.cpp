#include "llm/server/health.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "diagnostics/log.hpp"
#include "llm/server/local_http.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/blocking.hpp"
#include "runtime/first_of.hpp"

namespace asio = boost::asio;

namespace quorva::llm::server::health {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::supervisor";

enum class Check { serves, unhealthy, foreign };

// A started server usually answers within tens of milliseconds: the pause after an unhealthy probe starts
// here and doubles up to the endpoints' pause, so a quick start is seen at once and a long load is probed
// no more often than before.
constexpr std::chrono::milliseconds kFirstReadyPause{10};

// Reading who owns a listener (the socket tables and the process's descriptors) costs milliseconds on a busy
// host, and a server is probed before every chat. llama-server keeps its listener until it exits, so a
// process seen holding the port is remembered by its pid and start time (which no later process shares) and
// the port; only a yes is remembered, so a foreign listener is found every time.
class OwnerMemo {
 public:
  bool owns(pid_t pid, std::uint16_t port) {
    const auto started = spawn::proc_table::start_time(pid);
    if (!started) return false;
    {
      std::lock_guard lock(m_);
      if (pid_ == pid && start_ == *started && port_ == port) return true;
    }
    if (!spawn::proc_table::owns_listening_port(pid, port)) return false;
    std::lock_guard lock(m_);
    pid_ = pid;
    start_ = *started;
    port_ = port;
    return true;
  }

 private:
  std::mutex m_;
  pid_t pid_ = -1;
  std::uint64_t start_ = 0;
  std::uint16_t port_ = 0;
};

OwnerMemo& owner_memo() {
  static OwnerMemo memo;
  return memo;
}

Check check_child(const runtime::process::ExitWatch& child, std::uint16_t port, std::chrono::milliseconds timeout) {
  if (!probe_blocking(timeout, port)) return Check::unhealthy;
  if (child.exited()) return Check::unhealthy;
  return owner_memo().owns(child.pid(), port) ? Check::serves : Check::foreign;
}

// Sleeps, or returns early (true) when the child exits meanwhile.
asio::awaitable<bool> pause_or_exit(std::chrono::milliseconds pause, const runtime::process::ExitWatch& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto first = co_await runtime::first_of(timer.async_wait(asio::use_awaitable), child.wait());
  co_return first.index() == 1;
}

}  // namespace

HealthAnswer check_blocking(std::chrono::milliseconds timeout, std::uint16_t port) {
  local_http::Request request;
  request.port = port;
  request.path = "/health";
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  request.keep_body = false;
  auto response = local_http::perform(request);
  if (!response) return {};
  return {true, response->success()};
}

asio::awaitable<HealthAnswer> check(std::chrono::milliseconds timeout, std::uint16_t port) {
  co_return co_await runtime::blocking([=] { return check_blocking(timeout, port); });
}

bool probe_blocking(std::chrono::milliseconds timeout, std::uint16_t port) {
  return check_blocking(timeout, port).healthy;
}

asio::awaitable<bool> probe(std::chrono::milliseconds timeout, std::uint16_t port) {
  co_return co_await runtime::blocking([=] { return probe_blocking(timeout, port); });
}

bool child_serves(const runtime::process::ExitWatch& child, std::uint16_t port, std::chrono::milliseconds timeout) {
  return check_child(child, port, timeout) == Check::serves;
}

std::string_view to_string(ReadyOutcome outcome) {
  switch (outcome) {
    case ReadyOutcome::ready: return "ready";
    case ReadyOutcome::timed_out: return "timed_out";
    case ReadyOutcome::child_exited: return "child_exited";
  }
  return "timed_out";
}

asio::awaitable<ReadyOutcome> wait_for_ready(std::chrono::milliseconds budget, runtime::process::ExitWatch child,
                                             EngineEndpoints endpoints) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const auto port = endpoints.port;
  const auto timeout = endpoints.ready_probe_timeout;
  bool foreign_logged = false;
  auto pause = std::min(kFirstReadyPause, endpoints.ready_probe_pause);
  for (;;) {
    if (child.exited()) co_return ReadyOutcome::child_exited;
    const bool last = std::chrono::steady_clock::now() >= deadline;
    const Check check = co_await runtime::blocking([&] { return check_child(child, port, timeout); });
    if (check == Check::serves) co_return ReadyOutcome::ready;
    if (check == Check::foreign && !foreign_logged) {
      foreign_logged = true;
      log::warn(kTarget, "health answered by a process that is not our llama-server",
                {{"port", port}, {"pid", child.pid()}});
    }
    if (child.exited()) co_return ReadyOutcome::child_exited;
    if (last) co_return ReadyOutcome::timed_out;
    if (co_await pause_or_exit(pause, child)) co_return ReadyOutcome::child_exited;
    pause = std::min(pause * 2, endpoints.ready_probe_pause);
  }
}

}  // namespace quorva::llm::server::health
