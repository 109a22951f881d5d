/*
 * Builds the command line and environment for llama-server, frees the engine port, launches the
 * process and tries a model on a short-lived server. A normal start runs in a fixed order: build
 * the command, claim the port (which may kill leftover servers), spawn, then write a record of the
 * new process. That record is the state shared between starts, because the next clean-up reads it
 * to find a server left behind. The smoke test takes a separate path: it picks its own port,
 * writes no record, and stops its child before it judges the result. File, process-table and
 * health-probe work goes through runtime::blocking to keep it off the async threads.
 */
#include "llm/server/spawn.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/engine_log.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/health.hpp"
#include "llm/server/local_http.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/argv.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/blocking.hpp"
#include "runtime/first_of.hpp"
#include "storage/atomic_write.hpp"

// POSIX has the program declare this itself; scrubbed_llama_env walks it.
extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace quorva::llm::server::spawn {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::spawn";
constexpr std::string_view kSmokeEndpoint = "/v1/chat/completions (smoke)";

using metadata::filename::ascii_lower;

// Invalid UTF-8 is replaced, so the result suits logs and comparisons; open files with the path
// itself.
std::string path_text(const fs::path& p) {
  return diagnostics::text::lossy(p.native());
}

// Follows links, so a dangling link counts as missing, while a directory counts as present.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// SIGKILL through a pidfd, and only to the process that still has the start time we judged it by, so a
// reused pid is never hit.
bool kill_if_same(pid_t pid, std::uint64_t start_time) {
  // The handle is opened before the start time is read, and that order matters. If the pid was
  // reused before the open, the start time differs and nothing is sent; if it is reused
  // afterwards, the handle still refers to the old process and not to the newcomer.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  if (proc_table::start_time(pid) == start_time) {
    sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U) == 0;
  }
  ::close(fd);
  return sent;
}

// Joins the arguments with single spaces and lower-cases them, so one substring search covers the
// whole command line.
std::string joined_lower(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += diagnostics::text::lossy(parts[i]);
  }
  return ascii_lower(out);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Stays at the maximum instead of wrapping to zero, which claim_engine_port would read as "nothing
// was killed".
void saturating_inc(std::size_t& n) {
  if (n != std::numeric_limits<std::size_t>::max()) ++n;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The engine port is free, or is made free by the stale clean-up within the endpoints' wait.
asio::awaitable<bool> claim_engine_port(const fs::path& program, const EngineEndpoints& endpoints) {
  const auto port = endpoints.port;
  if (co_await runtime::blocking([port] { return proc_table::loopback_port_free(port); })) co_return true;
  // Capturing by reference works here because this coroutine stays suspended, with its frame and
  // arguments alive, until the blocking call has finished.
  const std::size_t killed =
      co_await runtime::blocking([&] { return kill_stale_quorva_processes(program, endpoints); });
  // Taken after the clean-up, so time spent scanning and killing does not eat into the wait.
  const auto deadline = std::chrono::steady_clock::now() + endpoints.port_release_wait;
  // The clean-up does not wait for its victims to die, so the port may be released a little later
  // and is polled every 50 ms. With no kills nothing is about to release it, and the claim fails
  // at once.
  if (killed > 0) {
    while (std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(std::chrono::milliseconds(50));
      if (co_await runtime::blocking([port] { return proc_table::loopback_port_free(port); })) co_return true;
    }
  }
  log::warn(kTarget, "engine port is taken by another program", {{"port", port}, {"killed", killed}});
  co_return false;
}

asio::awaitable<std::expected<std::pair<runtime::process::Child, stderr_capture::StderrHandle>, SpawnError>>
start_server(fs::path model_path, fs::path program, RuntimeOverrides settings_level, EngineEndpoints endpoints,
             bool capture) {
  // Built before the port is claimed, so a missing program returns not_found without any leftover
  // server having been killed.
  auto command =
      co_await runtime::blocking([&] { return serve_command(model_path, program, settings_level, endpoints); });
  if (!command) co_return std::unexpected(command.error());
  if (!co_await claim_engine_port(program, endpoints)) {
    co_return std::unexpected(SpawnError::port_in_use(std::string(kEngineHost), endpoints.port));
  }

  stderr_capture::StderrHandle handle;
  // Must come before the spawn, which moves the command away. Without capture the handle stays
  // default-constructed and spawn_serve_detached drops it.
  if (capture) handle = stderr_capture::attach(*command, argv::path_arguments(command->args));
  auto child = co_await runtime::process::spawn(std::move(*command));
  if (!child) {
    log::warn(kTarget, "failed to start llama-server", {{"error", child.error().text()}});
    co_return std::unexpected(child.error());
  }

  const int pid = child->pid();
  // A child that has already vanished from the process table yields no record, and the start still
  // counts as successful; the caller learns of the exit through the child.
  co_await runtime::blocking([&] {
    if (auto record = server_record_of(pid)) write_server_record(endpoints, *record);
  });
  log::info(kTarget, "llama-server started",
            {{"pid", pid}, {"port", endpoints.port}, {"model", path_text(model_path)}, {"capture", capture}});
  co_return std::pair{std::move(*child), std::move(handle)};
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> scrubbed_llama_env() {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  // An empty optional means "remove this variable", not "set it to an empty text".
  out.emplace_back("LLAMA_API_KEY", std::nullopt);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("LLAMA_ARG_")) continue;
    // Keeps the name alone: "LLAMA_ARG_PORT=9000" becomes "LLAMA_ARG_PORT". An entry without "="
    // is kept whole, since find then returns npos.
    out.emplace_back(std::string(entry.substr(0, entry.find('='))), std::nullopt);
  }
  return out;
}

std::expected<runtime::process::Command, SpawnError> serve_command(const fs::path& model_path, const fs::path& program,
                                                                   const RuntimeOverrides& settings_level,
                                                                   const EngineEndpoints& endpoints) {
  const auto sidecar = sidecar::read_sidecar(model_path);
  const auto mmproj = argv::choose_mmproj(model_path, sidecar);
  if (!entry_exists(program)) return std::unexpected(SpawnError{SpawnError::Kind::not_found, ENOENT, program.string()});

  // The settings are the base and the model's own sidecar overrides are merged over them; with no
  // sidecar, or one without overrides, the settings apply alone.
  RuntimeOverrides effective = settings_level;
  if (sidecar && sidecar->runtime_overrides) {
    effective = overrides::merge_overrides(std::move(effective), *sidecar->runtime_overrides);
  }
  runtime::process::Command command;
  command.program = program;
  command.args = argv::build_spawn_args_with_overrides(model_path, mmproj, effective, endpoints.port);
  command.env = scrubbed_llama_env();
  // Has to follow the assignment of command.env, which would otherwise discard whatever this adds
  // to the environment.
  argv::apply_gpu_visibility_env(command, effective);
  return command;
}

asio::awaitable<std::expected<runtime::process::Child, SpawnError>> spawn_serve_detached(
    fs::path model_path, fs::path program, RuntimeOverrides settings_level, EngineEndpoints endpoints) {
  auto started = co_await start_server(std::move(model_path), std::move(program), std::move(settings_level),
                                       std::move(endpoints), false);
  if (!started) co_return std::unexpected(started.error());
  co_return std::move(started->first);
}

asio::awaitable<std::expected<CapturedServer, SpawnError>> spawn_serve_detached_capturing(
    fs::path model_path, fs::path program, RuntimeOverrides settings_level, EngineEndpoints endpoints) {
  auto started = co_await start_server(std::move(model_path), std::move(program), std::move(settings_level),
                                       std::move(endpoints), true);
  if (!started) co_return std::unexpected(started.error());
  co_return CapturedServer{std::move(started->first), std::move(started->second)};
}

// ---- the server record and the stale clean-up ----

std::optional<ServerRecord> server_record_of(int pid) {
  // Both values are needed, since the clean-up compares start time and executable before it kills;
  // if either cannot be read there is no record.
  auto start = proc_table::start_time(pid);
  auto exe = proc_table::exe_path(pid);
  if (!start || !exe) return std::nullopt;
  return ServerRecord{pid, *start, *exe};
}

std::optional<ServerRecord> read_server_record(const EngineEndpoints& endpoints) {
  std::error_code ec;
  const fs::path path = endpoints.resolved_server_record();
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // Broken JSON, a missing key and a wrongly typed value all end in the catch, so a damaged record
  // acts like an absent one and the clean-up goes on to its process scan.
  try {
    std::ifstream in(path, std::ios::binary);
    const auto j = nlohmann::json::parse(in);
    ServerRecord r;
    r.pid = j.at("pid").get<int>();
    r.start_time = j.at("start_time").get<std::uint64_t>();
    r.exe = j.at("exe").get<std::string>();
    // Zero and negative numbers do not name a single process, so such a record is refused before
    // it can reach the kill.
    if (r.pid <= 0) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_server_record(const EngineEndpoints& endpoints, const ServerRecord& record) {
  nlohmann::ordered_json j;
  j["pid"] = record.pid;
  j["start_time"] = record.start_time;
  // dump() throws on invalid UTF-8, and an executable path may hold any bytes, so the text is made
  // valid first.
  j["exe"] = diagnostics::text::lossy(record.exe);
  auto written = storage::atomic_write::write_atomic(endpoints.resolved_server_record(), j.dump());
  // Only logged: the server is already running, and a lost record merely leaves a later clean-up
  // to its process scan.
  if (!written) {
    log::warn(kTarget, "failed to record the started llama-server", {{"error", written.error().text()}});
  }
}

// Works in two passes, first the recorded server and then a scan of the process table. Processes
// killed in the first pass are kept in a set, because a killed process can still be listed during
// the second and would be counted twice.
std::size_t kill_stale_quorva_processes(const fs::path& program, const EngineEndpoints& endpoints) {
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  std::size_t killed = 0;
  std::set<pid_t> hit;

  if (auto record = read_server_record(endpoints)) {
    auto info = proc_table::read_process(record->pid);
    if (record->pid != self && info && info->parent != self && info->exe == record->exe &&
        kill_if_same(record->pid, record->start_time)) {
      saturating_inc(killed);
      hit.insert(record->pid);
      log::warn(kTarget, "killed stale llama-server", {{"pid", record->pid}, {"reason", "recorded_llama_server"}});
    }
    // The record is dropped whether or not the kill happened, so a stale one is not judged again
    // at the next clean-up.
    std::error_code ec;
    fs::remove(endpoints.resolved_server_record(), ec);
  }

  std::error_code ec;
  // Resolves links so that a program reached through one compares equal to the real executable
  // path; when that fails, the path is used as given.
  fs::path canonical = fs::canonical(program, ec);
  const std::string target = ascii_lower(path_text(ec ? program : canonical));
  const std::string port = std::to_string(endpoints.port);

  for (const auto& p : proc_table::list_processes()) {
    // Cheap numeric tests come first, sparing the text conversions for processes that are ruled
    // out anyway.
    if (p.pid == self || p.parent == self || p.real_uid != uid || hit.contains(p.pid)) continue;
    const std::string name = ascii_lower(diagnostics::text::lossy(p.name));
    if (!contains(name, "llama-server")) continue;
    const std::string exe = ascii_lower(diagnostics::text::lossy(p.exe));
    const std::string cmd = joined_lower(p.cmdline);
    // Either the executable is exactly our program, or "quorva" appears in its path or arguments
    // and the port text in its arguments. A llama-server run from elsewhere with no "quorva" in
    // sight is left alone, even on the same port.
    const bool ours = (!target.empty() && exe == target) ||
                      ((contains(exe, "quorva") || contains(cmd, "quorva")) && contains(cmd, port));
    if (!ours) continue;
    // A process that ended or changed identity since the listing is skipped and not counted.
    if (!kill_if_same(p.pid, p.start_time)) continue;
    saturating_inc(killed);
    hit.insert(p.pid);
    log::warn(kTarget, "killed stale llama-server", {{"pid", p.pid}, {"reason", "stale_llama_server"}});
  }
  return killed;
}

// ---- the smoke test ----

asio::awaitable<stderr_capture::Drained> stop_and_drain(runtime::process::Child& child,
                                                        stderr_capture::StderrHandle capture) {
  if (child.valid()) {
    child.signal(SIGKILL);
    // Waiting (not kill_and_wait) lets the pipe be read to its end; the limit covers a grandchild that
    // keeps it open.
    co_await child.wait_for(std::chrono::seconds(2));
  }
  co_return stderr_capture::drain_excerpt_and_full(std::move(capture));
}

std::string smoke_chat_body(const fs::path& model_path) {
  nlohmann::json body;  // keys in byte order
  body["max_tokens"] = 1;
  body["messages"] = nlohmann::json::array({nlohmann::json{{"content", "."}, {"role", "user"}}});
  body["model"] = metadata::filename::file_stem_lossy(model_path.filename());
  body["stream"] = false;
  return body.dump();
}

asio::awaitable<std::expected<void, BackendError>> smoke_test(fs::path model_path, fs::path program,
                                                              EngineEndpoints endpoints) {
  using Result = std::expected<void, BackendError>;
  if (!entry_exists(program)) co_return std::unexpected(BackendError::internal("engine binary not found"));
  const auto port = co_await runtime::blocking([] { return proc_table::pick_free_loopback_port(); });
  if (!port) co_return std::unexpected(BackendError::internal("no free loopback port for the smoke test"));

  const std::string model_text = path_text(model_path);
  runtime::process::Command command;
  command.program = program;
  // Fixed arguments: neither the sidecar nor the settings take part, so the outcome speaks for the
  // model file and program, not for the user's launch options.
  command.args = {"-m", model_path.native(), "--host", std::string(kEngineHost), "--port", std::to_string(*port),
                  "-c", "4096", "-ngl", "999", "--jinja"};
  command.env = scrubbed_llama_env();
  auto capture = stderr_capture::attach(command, argv::path_arguments(command.args));
  auto child = co_await runtime::process::spawn(std::move(command));
  if (!child) co_return std::unexpected(BackendError::internal(child.error().text()));
  const auto exit_watch = child->exit_watch();

  const fs::path logs_dir = endpoints.resolved_logs_dir();
  // Skips empty output, so a silent server adds no entry to the log.
  auto log_engine = [&](std::string_view stage, std::string_view code, const std::string& full) {
    if (full.empty()) return;
    diagnostics::engine_log::append_failure(logs_dir, stage, model_text, code, full);
  };
  // The server's banner and loader output say nothing about a failure: only a line that does is shown.
  auto failure_line = [](const stderr_capture::Drained& drained) {
    return errors::first_telling_line(drained.full, stderr_capture::kExcerptChars, drained.paths);
  };

  bool ready = false;
  // Ends in one of three ways: the child answers, the child exits, or the attempts run out. Zero
  // attempts leaves ready false and reports a failed load.
  for (unsigned attempt = 0; attempt < endpoints.smoke_health_attempts; ++attempt) {
    const bool serves = co_await runtime::blocking(
        [&] { return health::child_serves(exit_watch, *port, endpoints.smoke_http_timeout); });
    if (serves) {
      ready = true;
      break;
    }
    if (exit_watch.exited()) break;
    // No pause follows the last attempt: 3 attempts make at most 2 pauses. Each pause is raced
    // against the child's exit, so a crash during loading is noticed without sitting out the full
    // pause.
    if (attempt + 1 < endpoints.smoke_health_attempts) {
      asio::steady_timer timer(co_await asio::this_coro::executor, endpoints.smoke_health_pause);
      (void)co_await runtime::first_of(timer.async_wait(asio::use_awaitable), exit_watch.wait());
    }
  }

  if (!ready) {
    const auto drained = co_await stop_and_drain(*child, std::move(capture));
    log_engine("smoke_test", "smoke_not_ready", drained.full);
    // A telling line from the server's own output is preferred to the generic message, as it
    // usually names the cause.
    const std::string line = failure_line(drained);
    if (!line.empty()) {
      log::warn(kTarget, "smoke test: child died before ready", {{"stderr", line}});
      co_return std::unexpected(BackendError::model_load_failed(line));
    }
    co_return std::unexpected(BackendError::model_load_failed("smoke test: server failed to come ready"));
  }

  local_http::Request request;
  request.port = *port;
  request.path = "/v1/chat/completions";
  request.json_body = smoke_chat_body(model_path);
  request.connect_timeout = endpoints.smoke_http_timeout;
  request.total_timeout = endpoints.smoke_chat_timeout;
  const auto answer = co_await local_http::perform_async(std::move(request));
  // The child is stopped before the answer is examined, so each branch below has the complete
  // standard error and none leaves the server running.
  const auto drained = co_await stop_and_drain(*child, std::move(capture));
  const std::string line = failure_line(drained);

  if (!answer) {
    log_engine("smoke_test", "smoke_transport_error", drained.full);
    if (!line.empty()) {
      log::warn(kTarget, "smoke test: transport error with stderr", {{"stderr", line}});
      co_return std::unexpected(BackendError::model_load_failed(line));
    }
    co_return std::unexpected(map_transport_error(answer.error()));
  }
  // A success status decides the matter: output that looks like a failure is logged under its own
  // stage but does not fail the test.
  if (answer->success()) {
    log_engine("smoke_test_ok", "success", drained.full);
    co_return Result{};
  }
  log_engine("smoke_test", "smoke_http_error", drained.full);
  if (!line.empty()) {
    log::warn(kTarget, "smoke test: HTTP error with stderr", {{"stderr", line}});
    co_return std::unexpected(BackendError::model_load_failed(line));
  }
  // With no telling line in the output, the error is derived from the HTTP status and body
  // instead.
  co_return std::unexpected(backend_error_from_response(answer->status, answer->body, kSmokeEndpoint));
}

}  // namespace quorva::llm::server::spawn
