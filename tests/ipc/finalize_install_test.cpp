// The finalisation of a complete model download, in process: the stand-in hub with repositories holding a
// projector or none, the stand-in llama-server as the engine's program, the state's own engine record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <limits>

#include "support/ports.hpp"
#include "ipc/commands/models/finalize.hpp"
#include "ipc/commands/models/mmproj_events.hpp"
#include "llm/engine/status.hpp"
#include "llm/engine/swap.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

namespace quorva::ipc::commands::models::finalize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeHub;

// Throws instead of returning a dummy port, so that a fixture that cannot get a port fails its
// test at construction rather than starting a server on a meaningless address.
std::uint16_t free_port() {
  auto port = quorva::testing::reserve_port();
  if (!port) throw std::runtime_error("no free port");
  return *port;
}

// Spawns the coroutine on the runtime's threads and blocks the calling test thread on the future.
// An exception thrown in the task is rethrown here by get(), so it surfaces in the test itself.
template <class T>
T run_on(runtime::IoRuntime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

class Finalize : public ::testing::Test {
 protected:
  Finalize() {
    llm::server::EngineEndpoints ep;
    ep.port = free_port();
    ep.ready_budget = 20s;
    // Bounds the wait for the old server's port. It matters to the restart tests, where the new
    // server is configured for the same port as the one it replaces.
    ep.port_release_wait = 2s;
    ep.logs_dir = home_.home() / "logs";
    state::BootOptions boot;
    boot.engine = llm::engine::EngineOptions::with(ep);
    boot.engine.installer.install_root = home_.app_data() / "llama";
    boot.engine.installer.api_base = "http://127.0.0.1:1";
    boot.engine.installer.allow_loopback_http = true;
    state_ = state::AppState::boot(std::make_shared<testing::FakeSecretStore>(), boot);
    program_ = testing::private_llama_standin(home_.app_data() / "llama");
  }
  // A test that called serve() may leave a server running. It is killed in the destructor body
  // because the members, among them the state and the home directory with the program, are
  // destroyed only after the body ends.
  ~Finalize() override { llm::engine::status::kill_server_child_blocking(state_->llama_server_child); }

  fs::path models() const { return home_.app_data() / "models"; }
  fs::path add_model(const std::string& name, const std::string& behavior = "") {
    testing::write_file(models() / name, testing::standin_gguf(behavior));
    return models() / name;
  }
  // Returns when the coroutine has finished, so the tests can check the events straight away
  // without polling.
  void finalize(const std::string& id, const std::string& ref, const fs::path& target, bool want_mmproj) {
    run_on(runtime_, finalize_install(app_, state_, id, ref, target, want_mmproj, hub_.endpoints()));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.name);
    return out;
  }
  // Gives the first event of that name, parsed; later ones with the same name are ignored. When
  // none was sent the result is a JSON null, so a comparison with an expected payload fails
  // instead of throwing.
  json payload(std::string_view name) const {
    for (const auto& e : app_->events())
      if (e.name == name) return json::parse(e.payload);
    return nullptr;
  }
  std::size_t hub_model_requests() const {
    std::size_t n = 0;
    // The comparison adds 0 or 1 for each request. Only repository lookups live under
    // /api/models/; file downloads use /resolve/main/ paths and are not counted.
    for (const auto& r : hub_.requests_to(FakeHub::Host::hub)) n += r.path.starts_with("/api/models/");
    return n;
  }
  // A server of the engine's own on `model`, `id` active, as a switch leaves them.
  int serve(const fs::path& model, const std::string& id) {
    llm::engine::swap::ReplaceOptions how;
    how.active_id = id;
    // Uses the same replacement function as the engine, so the slot and the running path are
    // filled in as the finalisation expects to find them when it decides whether the target is
    // being served.
    auto started = run_on(runtime_, llm::engine::swap::replace_server(state_->engine_context(), state_->engine_options,
                                                                     model, std::move(how)));
    EXPECT_TRUE(started);
    EXPECT_EQ(run_on(runtime_, llm::engine::swap::wait_ready(*started, state_->engine_options)),
              llm::server::health::ReadyOutcome::ready);
    return started->pid;
  }

  // Declared first because the record path and the environment variable below are built from it,
  // and members are initialised in order of declaration. It is also destroyed last, after
  // everything that uses the directory.
  testing::TempHome home_;
  fs::path record_ = home_.home() / "standin-record.json";
  testing::ScopedEnv record_env_{"QUORVA_STANDIN_RECORD_FILE", record_.string()};
  runtime::IoRuntime runtime_{2};
  FakeHub hub_;
  std::shared_ptr<state::AppState> state_;
  fs::path program_;
  std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>();
  testing::LogCapture logs_;
};

// Two ways to end up without a projector: the caller did not want one, or the repository has none.
// The results are the same; only the number of lookups and the log line tell them apart.
TEST_F(Finalize, TextOnlyInstallsAreRecordedAndTestRun) {
  struct Case {
    const char* label;
    bool want_mmproj;
    std::size_t lookups;
    const char* log;
  } cases[] = {
      {"flag false: no lookup", false, 0, "user opted out of mmproj fetch at install time"},
      {"no projector in the repository", true, 1, "no mmproj sibling \u2014 text-only install"},
  };
  hub_.add_repo("o/text", {{"t.gguf", "x"}, {"README.md", "r"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh recorder and an empty log keep the first case's events out of the second, which
    // would otherwise see two "model_install:done" events and fail the exact match below.
    app_ = std::make_shared<testing::RecordingAppHandle>();
    logs_.clear();
    // The hub lives through both cases, so its request count is cumulative and each case is judged
    // by the difference.
    const auto before = hub_model_requests();
    const auto target = add_model("t.gguf");
    finalize("o-text-t.gguf", "o/text:t.gguf", target, c.want_mmproj);

    EXPECT_EQ(hub_model_requests() - before, c.lookups);
    EXPECT_THAT(names(), ElementsAre("model_install:done"));
    // The payload of this event is a bare JSON string with the install id, not an object like
    // those of the projector events.
    EXPECT_EQ(payload("model_install:done"), "o-text-t.gguf");
    EXPECT_TRUE(logs_.has(c.log));
    EXPECT_TRUE(logs_.has("smoke test passed"));
    EXPECT_EQ(logs_.field_of("smoke-testing downloaded model", "install_id"), "o-text-t.gguf");
    const auto sidecar = llm::server::sidecar::read_sidecar(target);
    // Stops the test here, because the lines below dereference the sidecar.
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->repo, "o/text");
    EXPECT_EQ(sidecar->mmproj_path, std::nullopt);
    // The test server is gone, and the engine's slot never held it.
    const auto record = testing::read_standin_record(record_);
    ASSERT_TRUE(record.is_object());
    EXPECT_TRUE(testing::process_dead(record["pid"].get<int>()));
    // The test run has to use a process of its own. A server left in the slot would be taken for
    // the engine's active one.
    EXPECT_FALSE(state_->llama_server_child->lock_blocking()->has_value());
  }
}

TEST_F(Finalize, AProjectorForTheServedFileRestartsItWithoutATestRun) {
  // Kept in a variable so that the downloaded projector can be compared with it byte for byte
  // further down.
  const std::string mmproj_bytes = testing::standin_gguf("", "clip");
  hub_.add_repo("o/vision", {{"Vision-7B-Q4_K_M.gguf", "x"}, {"mmproj-model-f16.gguf", mmproj_bytes}});
  const auto target = add_model("Vision-7B-Q4_K_M.gguf");
  // The active id differs from the install id passed to finalize() below. What the two have in
  // common is the model file, and that is enough for the restart to happen.
  const int first = serve(target, "Vision-7B-Q4_K_M");

  finalize("o-vision-Vision-7B-Q4_K_M.gguf", "o/vision:Vision-7B-Q4_K_M.gguf", target, true);

  // started (with the name), progress from the first call on, done; then the install is done.
  const auto all = names();
  // The number of progress events depends on how the download is chunked, so only the minimum is
  // fixed: started, one progress, done, install done. The assertion also guards the indexing
  // below.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all.front(), "mmproj_install:started");
  EXPECT_EQ(payload("mmproj_install:started"), json::parse(R"({"model_id":"o-vision-Vision-7B-Q4_K_M.gguf","name":"Vision-7B-Q4_K_M.gguf"})"));
  EXPECT_EQ(all[1], "mmproj_install:progress");
  EXPECT_EQ(all[all.size() - 2], "mmproj_install:done");
  EXPECT_EQ(payload("mmproj_install:done"), json::parse(R"({"model_id":"o-vision-Vision-7B-Q4_K_M.gguf"})"));
  EXPECT_EQ(all.back(), "model_install:done");
  EXPECT_TRUE(logs_.has("skipping smoke test (another model is active)"));
  EXPECT_FALSE(logs_.has("smoke test passed"));

  // The served file's server was replaced once, now with the projector its sidecar names.
  const auto sidecar = llm::server::sidecar::read_sidecar(target);
  ASSERT_TRUE(sidecar && sidecar->mmproj_path);
  EXPECT_EQ(testing::read_file(*sidecar->mmproj_path), mmproj_bytes);
  const auto record = testing::read_standin_record(record_);
  // The record describes the most recent start. A pid other than the first one shows that a new
  // process wrote it, so the arguments read next belong to the replacement.
  EXPECT_NE(record["pid"].get<int>(), first);
  const auto argv = record["argv"].get<std::vector<std::string>>();
  const auto at = std::find(argv.begin(), argv.end(), "--mmproj");
  ASSERT_NE(at, argv.end());
  // The path is the argument that follows the flag, and it must be the very one the sidecar names,
  // so that a later start from the sidecar loads the same projector.
  EXPECT_EQ(fs::path(*(at + 1)), *sidecar->mmproj_path);
  EXPECT_TRUE(testing::process_dead(first));
  EXPECT_TRUE(logs_.has("respawning active llama-server to pick up updated sidecar (mmproj)"));
  EXPECT_TRUE(logs_.has("respawn complete; engine ready"));
  // The running path is set again after the replacement, so that the engine still knows which file
  // it serves.
  EXPECT_EQ(*state_->running_model_path->read_blocking(), target.string());
}

TEST_F(Finalize, AFailedRestartLeavesNoServerAndNoRunningPath) {
  hub_.add_repo("o/vision", {{"Vision-7B-Q4_K_M.gguf", "x"}, {"mmproj-model-f16.gguf", testing::standin_gguf("", "clip")}});
  const auto target = add_model("Vision-7B-Q4_K_M.gguf");
  const int first = serve(target, "Vision-7B-Q4_K_M");
  // The program is gone by the time the server is restarted: the new start fails.
  fs::remove(program_);

  finalize("o-vision-Vision-7B-Q4_K_M.gguf", "o/vision:Vision-7B-Q4_K_M.gguf", target, true);

  // The model and its projector are already on disk, so a restart that fails does not turn the
  // install into a failed one.
  EXPECT_EQ(names().back(), "model_install:done");
  EXPECT_TRUE(logs_.has("respawn failed; leaving server slot empty until next activate"));
  EXPECT_TRUE(testing::process_dead(first));
  EXPECT_FALSE(state_->llama_server_child->lock_blocking()->has_value());
  // A later switch to this file must start a server, not take it for the running one.
  EXPECT_EQ(*state_->running_model_path->read_blocking(), std::nullopt);
}

TEST_F(Finalize, AFailedProjectorDownloadLeavesATextOnlyInstall) {
  hub_.add_repo("o/vision", {{"Vision-7B-Q4_K_M.gguf", "x"}, {"mmproj-f16.gguf", "p"}});
  // Only the projector's download address fails. The repository lookup still answers, which is why
  // "mmproj_install:started" is sent before the failure.
  hub_.trouble(FakeHub::Host::hub, "/o/vision/resolve/main/mmproj-f16.gguf", FakeHub::Trouble::server_error);
  const auto target = add_model("Vision-7B-Q4_K_M.gguf");

  finalize("o-vision-Vision-7B-Q4_K_M.gguf", "o/vision:Vision-7B-Q4_K_M.gguf", target, true);

  // started (its download may report its first progress), failed, then the install is done.
  const auto all = names();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "mmproj_install:started");
  // Checked from the end, because any number of progress events may come between the start and the
  // failure.
  EXPECT_EQ(all[all.size() - 2], "mmproj_install:failed");
  EXPECT_EQ(all.back(), "model_install:done");
  for (const auto& n : all) EXPECT_NE(n, "mmproj_install:done");
  EXPECT_EQ(payload("mmproj_install:failed"), json::parse(R"({"model_id":"o-vision-Vision-7B-Q4_K_M.gguf","reason":"not_available"})"));
  // The sidecar is still written, but it must not name a projector that never arrived, or a later
  // server start would be given a path to a missing file.
  EXPECT_EQ(llm::server::sidecar::read_sidecar(target)->mmproj_path, std::nullopt);
}

// The projector comes from the hub: with "Model hub" off the finalisation neither looks it up nor fetches it,
// though the repository has one, and the model is recorded text-only.
TEST_F(Finalize, WithTheModelHubOffNoProjectorIsLookedUpOrFetched) {
  hub_.add_repo("o/vision", {{"Vision-7B-Q4_K_M.gguf", "x"}, {"mmproj-f16.gguf", testing::standin_gguf("", "clip")}});
  // The lock is held by a temporary and released at the end of this statement, before the
  // finalisation needs to read the settings.
  state_->settings->write_blocking()->hf_api_enabled = false;
  const auto target = add_model("Vision-7B-Q4_K_M.gguf");

  finalize("o-vision-Vision-7B-Q4_K_M.gguf", "o/vision:Vision-7B-Q4_K_M.gguf", target, true);

  // Looks at the requests to all of the hub's hosts, not just the lookups, so a projector download
  // would be noticed as well.
  EXPECT_THAT(hub_.requests(), IsEmpty());
  EXPECT_THAT(names(), ElementsAre("model_install:done"));
  EXPECT_EQ(logs_.field_of("model hub switched off; no projector fetched", "install_id"),
            "o-vision-Vision-7B-Q4_K_M.gguf");
  const auto sidecar = llm::server::sidecar::read_sidecar(target);
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->repo, "o/vision");
  EXPECT_EQ(sidecar->mmproj_path, std::nullopt);
}

TEST_F(Finalize, AFailedTestRunWarnsAfterDoneAndKeepsTheFile) {
  hub_.add_repo("o/bad", {{"b.gguf", "x"}});
  const auto target = add_model("b.gguf", "unknown_arch");

  finalize("o-bad-b.gguf", "o/bad:b.gguf", target, false);

  // The order is the rule here: the install is reported as done first, and the failed test run
  // only adds a warning to it.
  EXPECT_THAT(names(), ElementsAre("model_install:done", "model_install:warning"));
  const auto warning = payload("model_install:warning");
  EXPECT_EQ(warning["id"], "o-bad-b.gguf");
  EXPECT_EQ(warning["reason"], smoke_warning(llm::BackendError::model_load_failed(
                                                 "llama_model_load: error loading model: unknown model architecture: 'quorva-x'"),
                                             "b.gguf")
                                   .reason);
  EXPECT_NE(warning["reason"], "model_load_failed");
  EXPECT_TRUE(warning.contains("hint"));
  EXPECT_EQ(logs_.field_of("smoke test failed", "reason"), warning["reason"].get<std::string>());
  EXPECT_TRUE(logs_.has("smoke test failed; keeping file regardless"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(llm::server::sidecar::read_sidecar(target));
}

TEST_F(Finalize, NoTargetFailsTheInstall) {
  // An empty path stands for a job without a target. The finalisation gives up before the lookup,
  // even though a projector is wanted, so the hub sees no request.
  finalize("o-r-m.gguf", "o/r:m.gguf", fs::path(), true);
  EXPECT_THAT(names(), ElementsAre("model_install:failed"));
  EXPECT_EQ(payload("model_install:failed"), json::parse(R"({"id":"o-r-m.gguf","reason":"io"})"));
  EXPECT_EQ(hub_model_requests(), 0u);
}

TEST_F(Finalize, TheJobsTargetCountsAfterTheFolderChanged) {
  // The download went to the old folder; the settings name another one by the time it completes.
  hub_.add_repo("o/text", {{"t.gguf", "x"}});
  const auto target = add_model("t.gguf");
  {
    // The inner scope releases the settings lock before finalize() runs.
    auto settings = state_->settings->write_blocking();
    settings->download_paths.llm = home_.home() / "elsewhere";
  }
  finalize("o-text-t.gguf", "o/text:t.gguf", target, false);
  EXPECT_THAT(names(), ElementsAre("model_install:done"));
  EXPECT_TRUE(logs_.has("smoke test passed"));
  // The sidecar is found next to the file in the old folder, which shows that the path handed in
  // was used and not one rebuilt from the current settings.
  EXPECT_EQ(llm::server::sidecar::read_sidecar(target)->repo, "o/text");
}

TEST(SmokeWarning, ReasonAndHintByFailure) {
  using llm::BackendError;
  // These kinds of error map to a fixed reason without a hint, whatever their detail text says;
  // "not configured" and "unreachable" share one code.
  struct Case {
    BackendError error;
    SmokeWarning expected;
  } cases[] = {
      {BackendError::not_configured(), {"ollama_unreachable", std::nullopt}},
      {BackendError::unreachable("refused"), {"ollama_unreachable", std::nullopt}},
      {BackendError::model_not_found("m"), {"model_not_found", std::nullopt}},
      {BackendError::unsupported(), {"unsupported_model", std::nullopt}},
      {BackendError::too_large(), {"model_too_large", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(smoke_warning(c.error, "m.gguf"), c.expected) << c.error.detail;
  // Load failures and internal ones read their text as the server's standard error would be read.
  for (const auto& error : {BackendError::model_load_failed("CUDA error: out of memory"),
                            BackendError::internal("CUDA error: out of memory")}) {
    const auto w = smoke_warning(error, "m.gguf");
    const auto expected = llm::server::errors::classify_stderr_with_excerpt("CUDA error: out of memory", "m.gguf");
    EXPECT_EQ(w.reason, expected.code);
    // An empty message from the classifier becomes an absent hint, not an empty string.
    EXPECT_EQ(w.hint, expected.message.empty() ? std::nullopt : std::optional(expected.message));
  }
  // The smoke test's own words ("smoke test: server failed to come ready") read as a load failure.
  const auto generic = smoke_warning(BackendError::model_load_failed("smoke test: server failed to come ready"), "m.gguf");
  const auto classified =
      llm::server::errors::classify_stderr_with_excerpt("smoke test: server failed to come ready", "m.gguf");
  EXPECT_EQ(generic.reason, classified.code);
  EXPECT_EQ(generic.hint.value_or(""), classified.message);
}

TEST(MmprojProgress, PercentAndWhenItIsSent) {
  using mmproj_events::progress_percent;
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  // Percentages are cut, not rounded: 2 of 3 is 66.67 and gives 66. A total of 0 gives 0 instead
  // of dividing by zero. The largest 64-bit value of itself must give 100, which a plain 64-bit
  // multiplication by 100 would get wrong by overflowing.
  struct Case {
    std::uint64_t downloaded, total;
    std::int32_t percent;
  } cases[] = {
      {0, 0, 0},           {5, 0, 0},          {0, 100, 0},           {1, 3, 33},  {2, 3, 66},  // truncated
      {99, 100, 99},       {100, 100, 100},    {kU64Max, 1, std::numeric_limits<std::int32_t>::max()},  // saturates
      {kU64Max, kU64Max, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;

  auto app = std::make_shared<testing::RecordingAppHandle>();
  const mmproj_events::ProgressReporter report(app, "m");
  const auto copy = report;  // the download may copy it: one last percentage
  report(0, 0);              // the first call always sends
  report(7, 0);              // still 0 %
  copy(0, 200);              // 0 %
  copy(1, 200);              // 0 %
  report(2, 200);            // 1 %
  report(3, 200);            // 1 %
  copy(200, 200);            // 100 %
  std::vector<std::string> sent;
  for (const auto& e : app->events()) {
    EXPECT_EQ(e.name, "mmproj_install:progress");
    sent.push_back(e.payload);
  }
  // Seven calls give three events, one for each new percentage: 0, 1 and 100. If the copy kept a
  // last percentage of its own, its call with 0 of 200 would count as a first call and add a
  // fourth event.
  EXPECT_THAT(sent, ElementsAre(R"({"model_id":"m","downloaded":0,"total":0})",
                                R"({"model_id":"m","downloaded":2,"total":200})",
                                R"({"model_id":"m","downloaded":200,"total":200})"));
}

TEST(MmprojPayloads, KeysInOrderAndAbsentNameLeftOut) {
  using namespace mmproj_events;
  // Compared as text, because parsed JSON objects are equal whatever the order of their keys. The
  // extra parentheses keep the commas inside the braces from being read as macro arguments.
  EXPECT_EQ((MmprojInstallSimplePayload{"m", "f.gguf"}.to_json()), R"({"model_id":"m","name":"f.gguf"})");
  EXPECT_EQ((MmprojInstallSimplePayload{"m", std::nullopt}.to_json()), R"({"model_id":"m"})");
  EXPECT_EQ((MmprojInstallProgressPayload{"m", 1, 2}.to_json()), R"({"model_id":"m","downloaded":1,"total":2})");
  EXPECT_EQ((MmprojInstallFailedPayload{"m", "io"}.to_json()), R"({"model_id":"m","reason":"io"})");
}

}  // namespace
}  // namespace quorva::ipc::commands::models::finalize
