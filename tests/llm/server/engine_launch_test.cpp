// Starting the stand-in llama-server the way the engine does: readiness, early failures and their classes,
// a taken port, the leftover-server clean-up and the smoke test.

#include <gtest/gtest.h>

#include <httplib.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/ports.hpp"
#include "config/settings.hpp"
#include "diagnostics/text.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/health.hpp"
#include "llm/server/local_http.hpp"
#include "llm/server/model_files_fixture.hpp"
#include "llm/server/spawn.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/coro_util.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"

namespace quorva::llm::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using health::ReadyOutcome;
using testing::run_coro;
using testing::ScopedEnv;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Throws because gtest's ASSERT macros need a function that returns void, and the fixture's
// constructor needs a value from this one.
std::uint16_t free_port() {
  auto port = quorva::testing::reserve_port();
  if (!port) throw std::runtime_error("no free port");
  return *port;
}

using ForeignServer = quorva::testing::ForeignHealthServer;

// Gives each test its own program copy, port, install root and log folder below the test's home.
// The clean-up code kills by program path and port, so sharing either with another test could end
// that test's server.
class EngineLaunch : public testing::ModelFilesTest {
 protected:
  EngineLaunch() {
    program_ = testing::private_llama_standin(home_.home() / "bin");
    endpoints_.port = free_port();
    endpoints_.install_root = home_.home() / "llama";
    endpoints_.logs_dir = home_.home() / "logs";
    endpoints_.ready_budget = 20s;
    endpoints_.port_release_wait = 3s;
  }

  // The behaviour travels inside the model file, so one program can serve one model and fail on
  // the next. Left empty, the server loads and answers normally.
  fs::path standin_model(const std::string& name, const std::string& behavior = "") {
    return model(dir_a_, name, testing::standin_gguf(behavior));
  }

  std::string engine_log() const { return testing::read_file(endpoints_.logs_dir / "engine-load.log"); }

  fs::path program_;
  EngineEndpoints endpoints_;
  // Must stay above record_env_, which is initialised from it; members are set up in the order
  // they are declared.
  fs::path record_ = home_.home() / "standin-record.json";
  ScopedEnv record_env_{"QUORVA_STANDIN_RECORD_FILE", record_.string()};
  // No value here, so the model file decides the behaviour unless a test sets the variable itself.
  ScopedEnv behavior_env_{"QUORVA_STANDIN_BEHAVIOR", std::nullopt};
  ScopedEnv load_env_{"QUORVA_STANDIN_LOAD_MS", std::nullopt};
};

// When error is set the server was not started and the other fields keep their defaults, so
// outcome reads timed_out. Check error before anything else.
struct StartResult {
  std::optional<spawn::SpawnError> error;
  ReadyOutcome outcome = ReadyOutcome::timed_out;
  Clock::duration waited{};
  std::string stderr_text;
  std::vector<std::string> paths;  // what the capture was told the server was given
  bool alive_after = false;
};

// Starts the server capturing its standard error, waits for it with `budget`, then stops it.
asio::awaitable<StartResult> start_and_wait(fs::path model, fs::path program, EngineEndpoints endpoints,
                                            std::chrono::milliseconds budget) {
  // The parameters are taken by value so that they live in the coroutine's frame; callers pass
  // temporaries that a reference could outlive.
  StartResult r;
  // The settings are loaded afresh for each start, so a test that wants other options has to save
  // them first.
  auto started =
      co_await spawn::spawn_serve_detached_capturing(model, program, config::load().active_runtime_config, endpoints);
  if (!started) {
    r.error = started.error();
    co_return r;
  }
  const auto t0 = Clock::now();
  // The exit watch lets the wait end as soon as the child dies instead of running through the
  // whole budget.
  r.outcome = co_await health::wait_for_ready(budget, started->child.exit_watch(), endpoints);
  r.waited = Clock::now() - t0;
  // Read before the stop below, since after that the child is gone whatever the wait had found.
  r.alive_after = !started->child.exit_watch().exited();
  // The standard error text is taken after the child has stopped, so it includes what the server
  // wrote last.
  auto drained = co_await spawn::stop_and_drain(started->child, std::move(started->stderr_capture));
  r.stderr_text = drained.full;
  r.paths = drained.paths;
  co_return r;
}

TEST_F(EngineLaunch, SlowStartBecomesReadyWithExactlyTheBuiltArguments) {
  const auto m = standin_model("good-7b-Q4_K_M.gguf");
  // Loading takes 700 ms, which leaves time for the first probe to meet a server that is up but
  // not yet ready.
  ScopedEnv load("QUORVA_STANDIN_LOAD_MS", "700");
  // Variables the program would take as flags or as an API key, and a GPU pin of our own environment.
  ScopedEnv api_key("LLAMA_API_KEY", "user-secret");
  // If this variable got through, it could move the server to another port than the one being
  // watched.
  ScopedEnv arg("LLAMA_ARG_PORT", "1");
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", "3");

  // Built from the same inputs as the real start, then compared with the arguments the server
  // itself recorded.
  const auto expected = spawn::serve_command(m, program_, config::load().active_runtime_config, endpoints_);
  ASSERT_TRUE(expected);
  // The closure is a temporary that lives to the end of this statement, and run_coro returns only
  // when the coroutine is done, so the captured references stay valid.
  run_coro([&]() -> asio::awaitable<void> {
    auto started = co_await spawn::spawn_serve_detached(m, program_, config::load().active_runtime_config, endpoints_);
    // The plain ASSERT macros use return, which a coroutine does not allow.
    CO_ASSERT_TRUE(started.has_value());
    const auto watch = started->exit_watch();
    // Loading: the server answers 503, which is not healthy.
    EXPECT_FALSE(co_await health::probe(250ms, endpoints_.port));
    const auto t0 = Clock::now();
    EXPECT_EQ(co_await health::wait_for_ready(endpoints_.ready_budget, watch, endpoints_), ReadyOutcome::ready);
    // Well above the 700 ms load and well below the 20 s budget, so a wait that sleeps through its
    // budget fails here.
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_TRUE(co_await health::probe(250ms, endpoints_.port));

    // A chat request works: no API key reached the server.
    local_http::Request chat;
    chat.port = endpoints_.port;
    chat.path = "/v1/chat/completions";
    chat.json_body = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})";
    chat.total_timeout = 5s;
    const auto answer = co_await local_http::perform_async(chat);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);

    // The server we started is on record for a later clean-up.
    const auto on_record = spawn::read_server_record(endpoints_);
    CO_ASSERT_TRUE(on_record.has_value());
    EXPECT_EQ(on_record->pid, started->pid());
    // The record holds the resolved path, so the expected one is resolved too; otherwise a
    // symbolic link in the temporary folder's path would break the comparison.
    EXPECT_EQ(on_record->exe, fs::canonical(program_).string());
  }());

  const auto record = testing::read_standin_record(record_);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), expected->args);
  // An empty object means that none of the three variables set above showed up in the server's
  // record.
  EXPECT_EQ(record["env"], nlohmann::json::object());
}

TEST_F(EngineLaunch, EveryFlagTheBuilderEmitsIsAccepted) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("qwen2"));
  // Not all the flags checked below come from the settings: the chat template stored in the model
  // and the projector file beside it account for --chat-template-file and --mmproj.
  w.kv("tokenizer.chat_template", testing::gguf::str("{% for m in messages %}<|im_start|>{{ m.content }}<|im_end|>{% endfor %}"));
  const auto m = model(dir_a_, "qwen-vl-7b-Q4_K_M.gguf", w.bytes());
  model(dir_a_, "mmproj-qwen-vl-7b-f16.gguf", testing::standin_gguf());
  auto settings = config::load();
  auto& o = settings.active_runtime_config;
  o.context_length = 8192, o.gpu_layers = 20, o.gpu_offload_auto = false, o.cpu_threads = 4, o.eval_batch_size = 256;
  o.flash_attention = true, o.keep_in_memory = true, o.rope_freq_base = 1000000.0f, o.rope_freq_scale = 0.25f;
  o.tensor_split = "3,1";
  // Saving is needed because start_and_wait loads the settings itself.
  ASSERT_TRUE(config::save(settings));

  const auto r = run_coro(start_and_wait(m, program_, endpoints_, 20s));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.outcome, ReadyOutcome::ready) << r.stderr_text;
  const auto argv = testing::read_standin_record(record_)["argv"].get<std::vector<std::string>>();
  for (const char* flag : {"--threads", "--batch-size", "--flash-attn", "--mlock", "--rope-freq-base",
                           "--rope-freq-scale", "--tensor-split", "--mmproj", "--chat-template-file"}) {
    EXPECT_NE(std::find(argv.begin(), argv.end(), flag), argv.end()) << flag;
  }
}

TEST_F(EngineLaunch, StandInRejectsWhatTheRealProgramRejects) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_start;
  } cases[] = {
      {{"--bogus"}, "error: invalid argument: --bogus\n"},
      {{"--port", "abc"}, "error while handling argument \"--port\": stoi\n"},
      {{"-m"}, "error while handling argument \"-m\": expected value for argument\n"},
      {{"--flash-attn", "maybe"}, "error: unknown value for --flash-attn: 'maybe'\n"},
      {{"--chat-template-file", "/nonexistent/t.jinja"}, "error: failed to open file '/nonexistent/t.jinja'\n"},
  };
  for (auto& c : cases) {
    runtime::process::Command cmd;
    cmd.program = program_;
    cmd.args = c.args;
    auto out = run_coro(runtime::process::run(std::move(cmd), 10s));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 1) << c.args[0];
    // Only the start is compared, so the program may print more after the first line.
    EXPECT_TRUE(out->stderr_text.starts_with(c.stderr_start)) << out->stderr_text;
  }
}

TEST_F(EngineLaunch, FailedStartsEndTheWaitAtOnceAndAreClassified) {
  // Each file fails in its own way, and the code must follow from the captured text together with
  // the file name. The projector row needs the name, because its server leaves no reason behind.
  struct Case {
    const char* file;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"oom-7b-Q4_K_M.gguf", testing::standin_gguf("oom"), "model_too_large"},
      {"arch-7b-Q4_K_M.gguf", testing::standin_gguf("unknown_arch"), "unsupported_arch"},
      {"junk-7b-Q4_K_M.gguf", "JUNKJUNKJUNK", "not_gguf"},
      {"crash-7b-Q4_K_M.gguf", testing::standin_gguf("crash"), "model_load_failed"},
      // A projector given as a model: the server gives up, and the file's name tells why.
      {"mmproj-vision-f16.gguf", testing::standin_gguf("early_exit"), "mmproj_only"},
  };
  for (const auto& c : cases) {
    const auto m = model(dir_a_, c.file, c.bytes);
    const auto r = run_coro(start_and_wait(m, program_, endpoints_, 30s));
    ASSERT_FALSE(r.error) << c.file;
    EXPECT_EQ(r.outcome, ReadyOutcome::child_exited) << c.file;
    // With a budget of 30 s, a wait under 5 s shows that the exit itself ended it.
    EXPECT_LT(r.waited, 5s) << c.file;
    // The banner is the first thing the server prints, so finding it at the start shows that the
    // capture lost nothing from the beginning.
    EXPECT_TRUE(r.stderr_text.starts_with("build: ")) << r.stderr_text;
    EXPECT_EQ(errors::classify_start_failure(r.stderr_text, c.file).code, c.code) << r.stderr_text;
  }
  // Uses the crash file that the loop above has written.
  const auto crash = run_coro(start_and_wait(dir_a_ / "crash-7b-Q4_K_M.gguf", program_, endpoints_, 30s));
  EXPECT_EQ(errors::classify_start_failure(crash.stderr_text, "crash-7b-Q4_K_M.gguf").message,
            "Engine: terminate called after throwing an instance of 'std::runtime_error'");

  const auto probe_hang = run_coro(start_and_wait(standin_model("fit-Q4.gguf", "memory_probe_hang"), program_,
                                                  endpoints_, 30s));
  // The server ends by itself in this case, so the wait reports an exit and not a time-out; the
  // cause has to be read from its text.
  EXPECT_EQ(probe_hang.outcome, ReadyOutcome::child_exited);
  EXPECT_TRUE(errors::looks_like_device_memory_probe_hang(probe_hang.stderr_text));
}

// The stand-in's load failures with every model in a folder, and under a name, holding the rules' words: the
// code and the line shown come from what the server said about the load, and the line names files alone.
TEST_F(EngineLaunch, LoadFailuresAreReadFromTheServersWordsNotFromThePathsItWasGiven) {
  // The folder name alone holds words that several failure rules look for, and the server quotes
  // it in its messages. A classifier that searched the raw text would find a match in every row.
  const fs::path words = home_.home() / "truncated, unknown model architecture, out of memory, invalid magic, mmproj projector";
  // Most file names point to a cause other than the real one. "unknown architecture.gguf", for
  // example, runs out of memory and must come out as model_too_large.
  struct Case {
    const char* file;
    std::string bytes;
    const char* code;
    std::string message;
    bool silent = false;  // no line says what went wrong
  } cases[] = {
      {"aa-type-unknown.gguf", testing::standin_gguf_with_tensor_type(99), "model_load_failed",
       "Engine: gguf_init_from_file_impl: tensor 'blk.0.attn_q.weight' has invalid ggml type 99 (NONE)"},
      {"unknown-truncated-Q4_K_M.gguf", testing::standin_gguf("truncated"), "model_load_failed",
       "Engine: llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within the file "
       "bounds, model is corrupted or incomplete"},
      {"invalid magic, truncated.gguf", testing::standin_gguf("unknown_arch"), "unsupported_arch",
       "This model uses a newer architecture Quorva doesn't recognize yet. Update the app or try another model."},
      {"unknown architecture.gguf", testing::standin_gguf("oom"), "model_too_large",
       "The engine ran out of memory while loading this model. Try a smaller quantization."},
      {"unknown architecture, out of memory.gguf", "JUNKJUNKJUNK", "not_gguf",
       "The model file could not be read: gguf_init_from_file_impl: invalid magic characters: 'JUNK', expected 'GGUF'"},
      {"error-failed-unknown.gguf", testing::standin_gguf("crash"), "model_load_failed",
       "Engine: terminate called after throwing an instance of 'std::runtime_error'"},
      // The projector's path is one the program gave too.
      {"qwen-vl-7b-Q4_K_M.gguf", testing::standin_gguf("mmproj_fail"), "model_load_failed",
       "Engine: srv    load_model: failed to load multimodal model, 'mmproj-qwen-vl-7b-f16.gguf'"},
      // Only the banner and the announcement: today's fallback, never the announcement.
      {"unknown-error.gguf", testing::standin_gguf("early_exit"), "model_load_failed",
       "Engine: system info: n_threads = 4, n_threads_batch = 4, total_threads = 8", true},
  };
  // Every row gets a numbered folder of its own. The projector written for the qwen row, in folder
  // 6, is therefore not picked up for the other models.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path dir = words / std::to_string(n++);
    const auto m = model(dir, c.file, c.bytes);
    if (std::string_view(c.file).starts_with("qwen-vl")) model(dir, "mmproj-qwen-vl-7b-f16.gguf", testing::standin_gguf());
    const auto r = run_coro(start_and_wait(m, program_, endpoints_, 30s));
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.outcome, ReadyOutcome::child_exited) << r.stderr_text;
    // At least the model's path must be reported, and it comes first. The classifier needs these
    // paths to tell quoted names from the server's own words.
    ASSERT_FALSE(r.paths.empty());
    EXPECT_EQ(r.paths.front(), m.string());
    // The server did quote the folder back.
    EXPECT_NE(r.stderr_text.find(words.string()), std::string::npos) << r.stderr_text;
    // The file name is passed for the rules that go by name, and the paths so that their text can
    // be left out of the search.
    const auto f = errors::classify_start_failure(r.stderr_text, c.file, r.paths);
    EXPECT_EQ(f.code, c.code) << r.stderr_text;
    EXPECT_EQ(f.message, c.message) << r.stderr_text;
    // Only the silent row has no telling line. Its message then falls back to the system info
    // line, which says nothing about a failure but does not repeat the announcement either.
    EXPECT_EQ(errors::first_telling_line(r.stderr_text, 200, r.paths).empty(), c.silent) << r.stderr_text;
  }
}

// A folder and a file whose names are not UTF-8, as copied from an old disk: the server opens the model and its
// projector by their bytes and serves; and when such a model cannot start, the message names its file alone
// (the server's text, read lossily, still matches the paths it was given).
TEST_F(EngineLaunch, NamesThatAreNotUtf8ReachTheServerAndItsFailuresNameTheirFiles) {
  // 0xFF and 0xFE do not occur in UTF-8, so neither the folder nor the file name can be read as
  // text without loss.
  const fs::path disk = home_.home() / "old-\xff\xfe disk";
  const fs::path m = model(disk, "old-\xff\xfe-q4_0.gguf", testing::standin_gguf());
  const auto served = run_coro(start_and_wait(m, program_, endpoints_, 30s));
  ASSERT_FALSE(served.error);
  EXPECT_EQ(served.outcome, ReadyOutcome::ready) << served.stderr_text;
  const auto argv = testing::read_standin_record(record_)["argv"].get<std::vector<std::string>>();
  // Guards the access to argv[1] below.
  ASSERT_GE(argv.size(), 2u);
  // The escaped form keeps the original bytes apart, while the lossy form would turn both into the
  // same replacement character. Equal to the one and different from the other means that the exact
  // bytes arrived.
  EXPECT_EQ(argv[1], diagnostics::text::escape(m.native()));
  EXPECT_NE(argv[1], diagnostics::text::lossy(m.native()));

  // Each of the two bad bytes is replaced separately, which gives two U+FFFD in the message.
  const std::string fffd2 = "\uFFFD\uFFFD";
  struct Case {
    fs::path model;
    std::string message;
  } cases[] = {
      // Gone between the listing and the start: the server's own words, naming the file.
      {disk / "gone-\xff\xfe-q4_0.gguf",
       "Engine: gguf_init_from_file: failed to open GGUF file 'gone-" + fffd2 + "-q4_0.gguf' (No such file or directory)"},
      // The projector beside it, in the same folder, is one of the paths the server was given too.
      {model(disk / "vision", "qwen-vl-7b-Q4_K_M.gguf", testing::standin_gguf("mmproj_fail")),
       "Engine: srv    load_model: failed to load multimodal model, 'mmproj-qwen-vl-7b-f16.gguf'"},
  };
  // Written after the table is built but before the first start, which is early enough for the
  // projector to be found beside its model.
  model(disk / "vision", "mmproj-qwen-vl-7b-f16.gguf", testing::standin_gguf());
  for (const auto& c : cases) {
    SCOPED_TRACE(diagnostics::text::escape(c.model.native()));
    const auto r = run_coro(start_and_wait(c.model, program_, endpoints_, 30s));
    ASSERT_EQ(r.outcome, ReadyOutcome::child_exited) << r.stderr_text;
    // The server's output does hold the folder in its lossy form, so the short name in the message
    // is the result of shortening and not of a server that left the folder out.
    EXPECT_NE(r.stderr_text.find(diagnostics::text::lossy(disk.native())), std::string::npos) << r.stderr_text;
    // The name is passed as its native bytes, without a conversion that could change or refuse
    // them.
    const auto f = errors::classify_start_failure(r.stderr_text, c.model.filename().native(), r.paths);
    EXPECT_EQ(f.code, "model_load_failed");
    EXPECT_EQ(f.message, c.message) << r.stderr_text;
  }
}

TEST_F(EngineLaunch, OneRunServesAGoodAndAFailingModel) {
  const auto good = standin_model("good-7b-Q4_K_M.gguf");
  const auto bad = standin_model("bad-7b-Q4_K_M.gguf", "truncated");
  // Both starts use the same port, so the second one works only if the first server and its hold
  // on the port are gone.
  const auto first = run_coro(start_and_wait(bad, program_, endpoints_, 30s));
  EXPECT_EQ(first.outcome, ReadyOutcome::child_exited);
  const auto second = run_coro(start_and_wait(good, program_, endpoints_, 30s));
  EXPECT_EQ(second.outcome, ReadyOutcome::ready);
}

TEST_F(EngineLaunch, ServerThatNeverLoadsTimesOutWithinTheBudget) {
  const auto m = standin_model("slow-7b-Q4_K_M.gguf", "hang");
  const auto r = run_coro(start_and_wait(m, program_, endpoints_, 1000ms));
  EXPECT_EQ(r.outcome, ReadyOutcome::timed_out);
  // The lower bound shows that the wait used its whole budget and the upper one that it did not
  // run far beyond it.
  EXPECT_GE(r.waited, 1000ms);
  EXPECT_LT(r.waited, 4000ms);
  // A time-out leaves the child running; stopping it is up to the caller, here start_and_wait.
  EXPECT_TRUE(r.alive_after);

  // A zero budget makes one probe.
  run_coro([&]() -> asio::awaitable<void> {
    auto started = co_await spawn::spawn_serve_detached(m, program_, config::load().active_runtime_config, endpoints_);
    CO_ASSERT_TRUE(started.has_value());
    const auto t0 = Clock::now();
    // A budget of 0 ms must neither skip the check nor wait for the load, so the answer is
    // timed_out well within a second.
    EXPECT_EQ(co_await health::wait_for_ready(0ms, started->exit_watch(), endpoints_), ReadyOutcome::timed_out);
    EXPECT_LT(Clock::now() - t0, 1s);
  }());
}

TEST_F(EngineLaunch, ProbeIsAPlainHealthRequest) {
  // Nobody listening: refused at once.
  const auto t0 = Clock::now();
  // The probe may take up to 2000 ms, but a refused connection is known at once; the limit of 1 s
  // tells the two apart.
  EXPECT_FALSE(run_coro(health::probe(2000ms, endpoints_.port)));
  EXPECT_LT(Clock::now() - t0, 1s);
  // Any server answering 2xx counts for the probe, whoever it is.
  ForeignServer foreign(endpoints_.port);
  EXPECT_TRUE(run_coro(health::probe(1000ms, endpoints_.port)));
}

TEST_F(EngineLaunch, TakenPortIsNamedAndNothingStarts) {
  testing::LogCapture logs;
  ForeignServer foreign(endpoints_.port);
  // Shorter than the fixture's 3 s, because the foreign server does not give the port up and the
  // whole wait would be spent.
  endpoints_.port_release_wait = 300ms;
  const auto m = standin_model("good-7b-Q4_K_M.gguf");
  const auto r = run_coro(start_and_wait(m, program_, endpoints_, 5s));
  // The start itself is refused, so the outcome and the error text of a server are not looked at.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, spawn::SpawnError::Kind::port_in_use);
  EXPECT_EQ(r.error->port, endpoints_.port);
  EXPECT_EQ(r.error->text(), "port " + std::to_string(endpoints_.port) + " on 127.0.0.1 is in use by another program");
  EXPECT_FALSE(fs::exists(record_));  // the program never ran
  EXPECT_TRUE(logs.has("engine port is taken by another program"));
}

TEST_F(EngineLaunch, ForeignServerAnsweringOnThePortIsNeverOurs) {
  testing::LogCapture logs;
  ForeignServer foreign(endpoints_.port);
  // Our child is alive but does not listen; the foreign server answers 200 on the port we watch.
  runtime::process::Command cmd;
  cmd.program = program_;
  // The child gets a different port from the one being watched, so an answer there cannot be its
  // own.
  cmd.args = {"-m", (dir_a_ / "x.gguf").string(), "--port", std::to_string(free_port())};
  cmd.env = {{"QUORVA_STANDIN_BEHAVIOR", "no_listen"}};
  run_coro([&]() -> asio::awaitable<void> {
    auto child = co_await runtime::process::spawn(std::move(cmd));
    CO_ASSERT_TRUE(child.has_value());
    // Each probe is answered with 200 while our child is alive, and still the result is a
    // time-out. Readiness needs the answer to come from the child, not just from the port.
    EXPECT_EQ(co_await health::wait_for_ready(800ms, child->exit_watch(), endpoints_), ReadyOutcome::timed_out);
  }());
  EXPECT_TRUE(logs.has("health answered by a process that is not our llama-server"));
}

TEST_F(EngineLaunch, LeftoverServerHoldingThePortIsKilledAndReplaced) {
  testing::LogCapture logs;
  const auto m = standin_model("good-7b-Q4_K_M.gguf");
  // Runs from our own program path and on the engine's port, like a server left over from an
  // earlier run.
  testing::Orphan leftover(program_, {"-m", m.string(), "--host", "127.0.0.1", "--port", std::to_string(endpoints_.port)});
  ASSERT_TRUE(leftover.wait_running(program_));
  // Running does not yet mean listening, so this polls for up to 200 x 10 ms = 2 s until the port
  // is taken. Without that the start below could find the port free and there would be nothing to
  // replace.
  for (int i = 0; i < 200 && spawn::proc_table::loopback_port_free(endpoints_.port); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(spawn::proc_table::loopback_port_free(endpoints_.port));

  const auto r = run_coro(start_and_wait(m, program_, endpoints_, 20s));
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.outcome, ReadyOutcome::ready);
  EXPECT_TRUE(testing::process_dead(leftover.pid()));
  // The process id in the log ties the kill to this leftover and not to some other server.
  EXPECT_EQ(logs.field_of("killed stale llama-server", "pid"), std::to_string(leftover.pid()));
}

// ---- stale clean-up ----

class StaleCleanUp : public EngineLaunch {
 protected:
  // A leftover server that never listens: only the process table tells about it.
  std::vector<std::string> quiet_args(std::uint16_t port) const {
    return {"-m", (dir_a_ / "leftover.gguf").string(), "--port", std::to_string(port)};
  }
  // Initialised after the base fixture's variable of the same name, so it replaces the empty
  // setting there, and it is undone first.
  ScopedEnv quiet_{"QUORVA_STANDIN_BEHAVIOR", "no_listen"};
};

TEST_F(StaleCleanUp, RecordedServerIsKilledOnlyWhenStartTimeAndProgramStillMatch) {
  testing::LogCapture logs;
  // Different from the engine port, so the port cannot mark this process as a leftover.
  const std::uint16_t other_port = free_port();
  testing::Orphan leftover(program_, quiet_args(other_port));
  ASSERT_TRUE(leftover.wait_running(program_));
  // Taken from the live process; the attempts below change one field at a time and leave the rest
  // true.
  const auto actual = spawn::server_record_of(leftover.pid());
  ASSERT_TRUE(actual);

  // A program path that is not the leftover's, so only the record can point at it.
  const fs::path elsewhere = home_.home() / "other" / "llama-server";
  auto wrong_time = *actual;
  // A process id can be given to a new process once the old one has ended. The start time tells
  // them apart, so a difference of one is enough to spare the process.
  wrong_time.start_time += 1;
  spawn::write_server_record(endpoints_, wrong_time);
  EXPECT_EQ(spawn::kill_stale_quorva_processes(elsewhere, endpoints_), 0u);
  EXPECT_FALSE(spawn::read_server_record(endpoints_));  // the record is used up either way
  EXPECT_FALSE(testing::process_dead(leftover.pid(), 0));

  // Now the start time is right and the program is wrong. The record has to be written again
  // because the attempt before has used it up.
  auto wrong_exe = *actual;
  wrong_exe.exe = elsewhere.string();
  spawn::write_server_record(endpoints_, wrong_exe);
  EXPECT_EQ(spawn::kill_stale_quorva_processes(elsewhere, endpoints_), 0u);
  EXPECT_FALSE(testing::process_dead(leftover.pid(), 0));

  // With all fields true the record alone is enough, although the program path given to the
  // clean-up is not the leftover's. The logged reason names the record as the cause.
  spawn::write_server_record(endpoints_, *actual);
  EXPECT_EQ(spawn::kill_stale_quorva_processes(elsewhere, endpoints_), 1u);
  EXPECT_TRUE(testing::process_dead(leftover.pid()));
  EXPECT_EQ(logs.field_of("killed stale llama-server", "reason"), "recorded_llama_server");
}

TEST_F(StaleCleanUp, OurProgramOrTheProductWordWithThePortMarksALeftover) {
  testing::LogCapture logs;
  // From our program path, on any port: ours.
  {
    // The port is a random one, so only the program path can give the process away.
    testing::Orphan leftover(program_, quiet_args(free_port()));
    ASSERT_TRUE(leftover.wait_running(program_));
    EXPECT_EQ(spawn::kill_stale_quorva_processes(program_, endpoints_), 1u);
    EXPECT_TRUE(testing::process_dead(leftover.pid()));
    EXPECT_EQ(logs.field_of("killed stale llama-server", "reason"), "stale_llama_server");
  }

  // Another program's llama-server on the engine port, without the product word: left alone. The same from
  // a folder named after the product (any letter case): killed.
  char tmpl[] = "/tmp/llmtest-XXXXXX";
  // mkdtemp writes the final name into the array, so a string literal would not do. The name
  // leaves the product word out, so only the QuorVa-tools subfolder brings it in.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path foreign_root = tmpl;
  const auto foreign_program = testing::private_llama_standin(foreign_root / "bin");
  const auto named_program = testing::private_llama_standin(foreign_root / "QuorVa-tools");
  // Both servers get the same arguments, and these do not contain the product word. The folder of
  // the program is the only difference between them.
  const std::vector<std::string> args = {"-m", (foreign_root / "m.gguf").string(), "--port",
                                         std::to_string(endpoints_.port)};
  {
    testing::Orphan foreign(foreign_program, args);
    testing::Orphan named(named_program, args);
    ASSERT_TRUE(foreign.wait_running(foreign_program));
    ASSERT_TRUE(named.wait_running(named_program));
    // Exactly one of the two is killed: the engine port alone is not enough, and the word is
    // matched in any letter case.
    EXPECT_EQ(spawn::kill_stale_quorva_processes(program_, endpoints_), 1u);
    EXPECT_TRUE(testing::process_dead(named.pid()));
    EXPECT_FALSE(testing::process_dead(foreign.pid(), 0));

    // The product word and a different port: left alone too.
    EngineEndpoints other = endpoints_;
    other.port = free_port();
    EXPECT_EQ(spawn::kill_stale_quorva_processes(program_, other), 0u);
  }
  // The folder is outside the fixture's home and has to be removed here, after the block has ended
  // both Orphan objects.
  fs::remove_all(foreign_root);
}

TEST_F(StaleCleanUp, OurOwnRunningChildrenAreNeverLeftovers) {
  runtime::process::Command cmd;
  cmd.program = program_;
  // This child carries all the marks of a leftover: our program, the engine port and, below, a
  // matching record. That it is our own running child must outweigh them.
  cmd.args = quiet_args(endpoints_.port);
  run_coro([&]() -> asio::awaitable<void> {
    auto child = co_await runtime::process::spawn(std::move(cmd));
    CO_ASSERT_TRUE(child.has_value());
    spawn::write_server_record(endpoints_, *spawn::server_record_of(child->pid()));
    EXPECT_EQ(spawn::kill_stale_quorva_processes(program_, endpoints_), 0u);
    EXPECT_FALSE(child->exit_watch().exited());
  }());
}

// ---- smoke test ----

class SmokeTest : public EngineLaunch {
 protected:
  // Runs the smoke test to its end and returns its verdict, using whatever endpoints_ and
  // environment the test has set before the call.
  std::expected<void, BackendError> smoke(const fs::path& m) {
    return run_coro(spawn::smoke_test(m, program_, endpoints_));
  }
};

TEST_F(SmokeTest, PassesOnAModelThatAnswersOneToken) {
  const auto m = standin_model("good-7b-Q4_K_M.gguf");
  EXPECT_TRUE(smoke(m));
  const auto record = testing::read_standin_record(record_);
  const auto argv = record["argv"].get<std::vector<std::string>>();
  // Eleven in all: the model pair, four more up to the port at index 5, and the five from index 6
  // on that are compared below.
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[0], "-m");
  EXPECT_EQ(argv[1], m.string());
  EXPECT_NE(argv[5], "11436");  // a port chosen at run time
  EXPECT_NE(argv[5], "11435");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()),
            (std::vector<std::string>{"-c", "4096", "-ngl", "999", "--jinja"}));
  EXPECT_NE(engine_log().find("smoke_test_ok"), std::string::npos);
  EXPECT_NE(engine_log().find("token=success"), std::string::npos);
  // Its server is gone.
  EXPECT_TRUE(testing::process_dead(record["pid"].get<int>()));
}

TEST_F(SmokeTest, ServerThatDiesBeforeReadyFailsWithItsOwnWords) {
  testing::LogCapture logs;
  const auto t0 = Clock::now();
  const auto r = smoke(standin_model("arch-7b-Q4_K_M.gguf", "unknown_arch"));
  EXPECT_LT(Clock::now() - t0, 5s);  // well before the 120 attempts
  ASSERT_FALSE(r);
  // This is the server's own line without the "Engine: " prefix that classify_start_failure puts
  // in front of its messages.
  EXPECT_EQ(r.error(),
            BackendError::model_load_failed("llama_model_load: error loading model: unknown model architecture: 'quorva-x'"));
  EXPECT_TRUE(logs.has("smoke test: child died before ready"));
  EXPECT_NE(engine_log().find("token=smoke_not_ready"), std::string::npos);

  // Dying without a word about why (only the banner): the generic text.
  const auto quiet = smoke(standin_model("quiet-7b-Q4_K_M.gguf", "early_exit"));
  // The banner and the announcement do not count as a reason, so they must not end up in the
  // error.
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), BackendError::model_load_failed("smoke test: server failed to come ready"));
}

TEST_F(SmokeTest, AModelWhoseNameIsNotUtf8IsOpenedByItsBytes) {
  const fs::path m = standin_model("old-\xff\xfe-q4_0.gguf");
  EXPECT_TRUE(smoke(m));
  // The record holds the escaped form of the path, which keeps the exact bytes.
  EXPECT_EQ(testing::read_standin_record(record_)["argv"][1], diagnostics::text::escape(m.native()));

  const auto gone = smoke(dir_a_ / "gone-\xff-q4_0.gguf");
  ASSERT_FALSE(gone);
  // One bad byte gives one replacement character, and the folder is cut from the quoted path.
  EXPECT_EQ(gone.error(), BackendError::model_load_failed("gguf_init_from_file: failed to open GGUF file "
                                                          "'gone-\uFFFD-q4_0.gguf' (No such file or directory)"));
}

TEST_F(SmokeTest, ServerThatNeverComesReadyStopsAfterItsAttempts) {
  // Three attempts with pauses of 100 ms keep the test short; the server hangs, so the attempts
  // are what ends the wait.
  endpoints_.smoke_health_attempts = 3;
  endpoints_.smoke_health_pause = 100ms;
  const auto m = standin_model("hang-7b-Q4_K_M.gguf", "hang");
  const auto r = smoke(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackendError::model_load_failed("smoke test: server failed to come ready"));
  // On a loaded machine the attempts may run out before the server got to write its record.
  const auto record = testing::read_standin_record(record_);
  if (record.is_object()) {
    EXPECT_TRUE(testing::process_dead(record["pid"].get<int>()));
  }
}

TEST_F(SmokeTest, ErrorAnswerOfTheChatIsMapped) {
  // The behaviour comes from the environment here, so the model file itself is an ordinary one and
  // the server does become ready before the chat fails.
  ScopedEnv behavior("QUORVA_STANDIN_BEHAVIOR", "chat_error");
  ScopedEnv status("QUORVA_STANDIN_CHAT_STATUS", "500");
  ScopedEnv message("QUORVA_STANDIN_CHAT_ERROR", "failed to load model: out of memory");
  const auto r = smoke(standin_model("good-7b-Q4_K_M.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackendError::too_large());
  // The log token for an answer with an error status differs from the ones for a server that is
  // not ready and for a failed transport.
  EXPECT_NE(engine_log().find("token=smoke_http_error"), std::string::npos);

  ScopedEnv empty("QUORVA_STANDIN_CHAT_ERROR", "");
  // The newer values cover the ones above until the end of the test, then are undone in reverse
  // order. This answer maps to the endpoint and status line, and "(smoke)" tells it from an
  // ordinary chat.
  ScopedEnv bad_gateway("QUORVA_STANDIN_CHAT_STATUS", "502");
  const auto r2 = smoke(standin_model("good-7b-Q4_K_M.gguf"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), BackendError::internal("engine /v1/chat/completions (smoke) returned 502 Bad Gateway"));
}

TEST_F(SmokeTest, ChatSlowerThanAProbeStillPasses) {
  // A cold first token on a CPU-only host: well past the probes' time-out, within the chat's own.
  ScopedEnv behavior("QUORVA_STANDIN_BEHAVIOR", "slow_chat");
  ScopedEnv delay("QUORVA_STANDIN_CHAT_DELAY_MS", "1500");
  // The test depends on this default: a delay of 1500 ms is past the 500 ms of a probe, so passing
  // shows that the chat has a limit of its own.
  ASSERT_EQ(endpoints_.smoke_http_timeout, 500ms);
  EXPECT_TRUE(smoke(standin_model("good-7b-Q4_K_M.gguf")));
}

TEST_F(SmokeTest, SlowChatIsATransportFailure) {
  ScopedEnv behavior("QUORVA_STANDIN_BEHAVIOR", "slow_chat");
  ScopedEnv delay("QUORVA_STANDIN_CHAT_DELAY_MS", "2000");
  // Now the chat's own limit is below the 2000 ms delay. No HTTP answer arrives in time, so there
  // is no status to map and the failure is an internal one.
  endpoints_.smoke_chat_timeout = 500ms;
  const auto r = smoke(standin_model("good-7b-Q4_K_M.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BackendError::Kind::internal);
  EXPECT_NE(engine_log().find("token=smoke_transport_error"), std::string::npos);
}

TEST_F(SmokeTest, MissingProgramStartsNothing) {
  // The model exists and only the program is missing. The absent record file then shows that
  // nothing was run.
  const auto r = run_coro(spawn::smoke_test(standin_model("good.gguf"), home_.home() / "nope" / "llama-server", endpoints_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackendError::internal("engine binary not found"));
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace quorva::llm::server
