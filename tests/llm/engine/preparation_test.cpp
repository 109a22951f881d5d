// One engine preparation against the stand-in llama-server: the status sequences, the model it picks and
// adopts, failed starts with their classification, the ledger and the engine log, and the child it owns.

#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/socket.h>

#include <future>

#include "config/settings.hpp"
#include "llm/engine/engine_fixture.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"

namespace quorva::llm::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::engine_gguf;
using Clock = std::chrono::steady_clock;

class Preparation : public testing::EngineFixture {
 protected:
  fail_ledger::SharedLedger ledger_ = fail_ledger::make_shared_ledger();

  std::optional<fail_ledger::FailRecord> ledger_entry(const std::string& id) {
    std::lock_guard lock(ledger_->mutex);
    return ledger_->value.snapshot(id);
  }
  void set_active(std::optional<std::string> id) { *state_->active_llm_model_id->write_blocking() = std::move(id); }
  void set_model_dirs(std::vector<fs::path> dirs) {
    auto settings = state_->settings->write_blocking();
    settings->model_dirs = std::move(dirs);
    ASSERT_TRUE(config::save(*settings));
  }
};

TEST_F(Preparation, WithNoModelFailsAsNoModelsInstalled) {
  prepare(ledger_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "failed 0"}));
  EXPECT_EQ(stored_status().error, "no_models_installed");
  EXPECT_FALSE(child_pid());
}

TEST_F(Preparation, StartsTheFirstModelAndAdoptsItsListedId) {
  // The listed id (from the sidecar) differs from the file stem: the adopted id must be the listed one.
  const auto path = add_model("Good-7B-Q4_K_M.gguf");
  server::sidecar::ModelSidecar record;
  record.id = "good-model";
  ASSERT_TRUE(server::sidecar::write_sidecar(path, record));

  prepare(ledger_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "starting 75", "ready 100"}));
  EXPECT_EQ(stored_status(), EngineStatus::of(true, 100, EngineStage::ready));
  EXPECT_EQ(active_id(), "good-model");
  EXPECT_EQ(running_path(), path.string());
  ASSERT_TRUE(child_pid());
  EXPECT_EQ(events("settings:active-model-changed"), (std::vector<nlohmann::json>{{{"id", "good-model"}}}));
  ASSERT_EQ(frames_of("active_model_changed").size(), 1u);
  EXPECT_EQ(frames_of("active_model_changed")[0]["id"], "good-model");
  // Frames sent after the adoption name the model.
  EXPECT_EQ(frames_of("engine_status_changed").back()["model_id"], "good-model");

  // Again, with our healthy server: nothing is published, the server stays, a stale failure is cleared.
  const auto pid = child_pid();
  {
    std::lock_guard lock(ledger_->mutex);
    ledger_->value.record_failure("good-model", "model_load_failed", "once");
  }
  prepare(ledger_);
  EXPECT_EQ(stages().size(), 3u);
  EXPECT_EQ(child_pid(), pid);
  EXPECT_FALSE(ledger_entry("good-model"));
}

TEST_F(Preparation, FailedStartsAreClassifiedLoggedAndCounted) {
  struct Case {
    std::string behavior;
    std::string code;
  } cases[] = {
      {"unknown_arch", "unsupported_arch"},
      {"oom", "model_too_large"},
      {"early_exit", "engine_failed_to_start"},                  // only the banner: a silent start
      {"memory_probe_hang", "llama_server_crashed_during_probe"},  // died while fitting device memory
      {"crash", "model_load_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    const std::string id = "m-" + c.behavior;
    add_model(id + ".gguf", engine_gguf(c.behavior));
    set_active(id);
    const auto t0 = Clock::now();
    prepare(ledger_);
    // The wait ends when the child dies, not when the readiness budget runs out.
    EXPECT_LT(Clock::now() - t0, 8s);
    const auto s = stored_status();
    EXPECT_EQ(s.stage, EngineStage::failed);
    EXPECT_EQ(s.error, c.code);
    EXPECT_TRUE(s.detail && !s.detail->empty());
    // The window is told which model and which file could not be started.
    EXPECT_EQ(s.model_id, id);
    EXPECT_EQ(s.file_name, id + ".gguf");
    EXPECT_FALSE(child_pid());
    EXPECT_FALSE(running_path());
    const auto entry = ledger_entry(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->consecutive_fails, 1u);
    EXPECT_EQ(entry->code, c.code);
    EXPECT_EQ(entry->detail, *s.detail);
    EXPECT_NE(engine_log().find("engine_prepare model=" + id + ".gguf token=" + c.code + " -----"), std::string::npos);
  }
  // The crash's detail quotes what the server said, not its banner.
  EXPECT_NE(ledger_entry("m-crash")->detail.find("terminate called"), std::string::npos);
}

TEST_F(Preparation, AModelThatFailedTwiceIsNotStartedAgainNorReplaced) {
  add_model("good.gguf");
  add_model("bad.gguf", engine_gguf("unknown_arch"));
  set_active("bad");
  testing::LogCapture logs;
  prepare(ledger_);
  EXPECT_FALSE(logs.has("engine prepare stage: model tombstoned after consecutive fails"));
  prepare(ledger_, 4);
  EXPECT_TRUE(logs.has("engine prepare stage: model tombstoned after consecutive fails"));
  EXPECT_EQ(logs.field_of("engine prepare stage: model tombstoned after consecutive fails", "consecutive_fails"), "2");
  const auto failed = stored_status();

  // Third attempt: the remembered failure is published without starting anything, and "good" is not tried.
  const auto before = stages().size();
  prepare(ledger_);
  const auto after = stages();
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before], "probing 5");
  EXPECT_EQ(stored_status(), failed);
  EXPECT_EQ(failed.error, "unsupported_arch");
  EXPECT_EQ(failed.file_name, "bad.gguf");
  EXPECT_FALSE(child_pid());
  EXPECT_EQ(active_id(), "bad");
  EXPECT_EQ(ledger_entry("bad")->consecutive_fails, 2u);
}

// The engine's own pick that the server refuses twice in a row gives way to the next model in list order,
// announced as a pick is; the ready status says which file could not be started and why, and which serves.
TEST_F(Preparation, AnOwnPickThatCannotStartGivesWayToTheNextModel) {
  testing::TempDir first;
  testing::write_file(first.path() / "bad.gguf", engine_gguf("unknown_arch"));
  add_model("good.gguf");
  set_model_dirs({first.path(), models_dir()});

  prepare(ledger_);
  EXPECT_EQ(active_id(), "bad");
  EXPECT_EQ(stored_status().error, "unsupported_arch");
  prepare(ledger_);
  EXPECT_EQ(ledger_entry("bad")->consecutive_fails, 2u);
  EXPECT_EQ(active_id(), "bad");

  prepare(ledger_);
  const auto s = stored_status();
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.stage, EngineStage::ready);
  ASSERT_TRUE(s.detail);
  EXPECT_NE(s.detail->find("bad.gguf could not be started"), std::string::npos) << *s.detail;
  EXPECT_NE(s.detail->find("newer architecture"), std::string::npos) << *s.detail;
  EXPECT_NE(s.detail->find("good.gguf is used instead"), std::string::npos) << *s.detail;
  EXPECT_EQ(active_id(), "good");
  EXPECT_EQ(running_path(), (models_dir() / "good.gguf").string());
  std::vector<std::string> announced;
  for (const auto& f : frames_of("active_model_changed")) announced.push_back(f["id"]);
  EXPECT_EQ(announced, (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(events("settings:active-model-changed").back(), (nlohmann::json{{"id", "good"}}));
  EXPECT_EQ(events("engine_status:changed").back().value("detail", ""), *s.detail);

  // The watcher's next ready keeps saying it while the stand-in serves.
  const auto pid = child_pid();
  prepare(ledger_);
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(stored_status(), s);
}

// A model the server cannot load (a tensor of a type ggml does not know) beside a good one, in a folder and
// under a name holding the classifier's words: the cause is the server's line about the tensor, never its
// "loading model" line, it names no folder, and the note is whole sentences. The engine log keeps the full
// text.
TEST_F(Preparation, AGiveWayNamesTheServersCauseInWholeSentences) {
  testing::TempDir parent;
  const fs::path dir = parent.path() / "truncated, unknown model architecture, invalid magic";
  testing::write_file(dir / "aa-type-unknown.gguf", testing::standin_gguf_with_tensor_type(99));
  testing::write_file(parent.path() / "out of memory" / "zz-good-q4_0.gguf", engine_gguf());
  set_model_dirs({dir, parent.path() / "out of memory"});
  const std::string cause =
      "Engine: gguf_init_from_file_impl: tensor 'blk.0.attn_q.weight' has invalid ggml type 99 (NONE)";

  prepare(ledger_);
  EXPECT_EQ(active_id(), "aa-type-unknown");
  EXPECT_EQ(stored_status(), EngineStatus::failed_with_detail("model_load_failed", cause)
                                 .for_model("aa-type-unknown", "aa-type-unknown.gguf"));
  EXPECT_NE(engine_log().find("srv    load_model: loading model '" + (dir / "aa-type-unknown.gguf").string() + "'"),
            std::string::npos)
      << engine_log();
  prepare(ledger_);
  prepare(ledger_);
  const auto s = stored_status();
  EXPECT_EQ(s.stage, EngineStage::ready);
  EXPECT_EQ(s.detail, "aa-type-unknown.gguf could not be started: " + cause + ". zz-good-q4_0.gguf is used instead.");
  EXPECT_EQ(active_id(), "zz-good-q4_0");
}

TEST_F(Preparation, WhenEveryOwnPickFailedTheLastFailureSaysNoModelCouldBeStarted) {
  add_model("a.gguf", engine_gguf("unknown_arch"));
  add_model("b.gguf", engine_gguf("oom"));
  auto none_started = [&] {
    const auto d = stored_status().detail;
    return d && d->starts_with("No model could be started. ");
  };
  // Two failures each, then the verdict.
  for (int i = 0; i < 5; ++i) prepare(ledger_);
  ASSERT_TRUE(none_started()) << stored_status().to_json();
  const auto last = *active_id();
  ASSERT_TRUE(last == "a" || last == "b");
  const auto s = stored_status();
  EXPECT_EQ(s.stage, EngineStage::failed);
  EXPECT_EQ(s.error, last == "a" ? "unsupported_arch" : "model_too_large");
  EXPECT_EQ(s.detail->rfind("No model could be started. " + last + ".gguf: ", 0), 0u) << *s.detail;
  EXPECT_EQ(ledger_entry("a")->consecutive_fails, 2u);
  EXPECT_EQ(ledger_entry("b")->consecutive_fails, 2u);
  EXPECT_FALSE(child_pid());

  // Nothing more is started: probing, then the same verdict.
  const auto before = stages().size();
  prepare(ledger_);
  EXPECT_EQ(stages().size(), before + 2);
  EXPECT_EQ(stored_status(), s);
  EXPECT_FALSE(child_pid());
}

TEST_F(Preparation, WithoutAnActiveModelTheFallbackSkipsTombstonedModels) {
  testing::TempDir first;
  testing::write_file(first.path() / "bad.gguf", engine_gguf("unknown_arch"));
  add_model("good.gguf");
  set_model_dirs({first.path(), models_dir()});
  {
    std::lock_guard lock(ledger_->mutex);
    ledger_->value.record_failure("bad", "unsupported_arch", "x");
    ledger_->value.record_failure("bad", "unsupported_arch", "x");
  }
  prepare(ledger_);
  EXPECT_TRUE(stored_status().ready);
  EXPECT_EQ(active_id(), "good");
  EXPECT_EQ(running_path(), (models_dir() / "good.gguf").string());
}

// A download cut short: the header ends inside its counts, so neither the list nor the server can read it.
std::string unreadable_gguf() { return engine_gguf().substr(0, 12); }

TEST_F(Preparation, WithoutAnActiveModelThePickPassesOverModelsWhoseHeaderDoesNotRead) {
  testing::TempDir first;
  testing::write_file(first.path() / "broken.gguf", unreadable_gguf());
  add_model("good.gguf");
  set_model_dirs({first.path(), models_dir()});
  // The Models page's order: the unreadable file comes first.
  const auto listed = server::scan::scan_models(server::sidecar::ModelPlaces::of(*state_->settings->read_blocking()));
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed[0].id, "broken");
  ASSERT_FALSE(listed[0].header_readable);

  prepare(ledger_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "starting 75", "ready 100"}));
  EXPECT_EQ(active_id(), "good");
  EXPECT_EQ(running_path(), (models_dir() / "good.gguf").string());
  EXPECT_TRUE(child_pid());
  EXPECT_EQ(frames_of("active_model_changed").at(0)["id"], "good");
}

TEST_F(Preparation, WhenNoInstalledModelReadsItSaysSoAndAChosenOneIsStillTried) {
  add_model("broken-a.gguf", unreadable_gguf());
  add_model("broken-b.gguf", "GGUF");
  prepare(ledger_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "failed 0"}));
  EXPECT_EQ(stored_status(), EngineStatus::failed("no_readable_models"));
  EXPECT_FALSE(child_pid());
  EXPECT_FALSE(active_id());
  EXPECT_EQ(engine_log(), "");

  // The user's own choice is started even so, and fails as the server says.
  set_active("broken-a");
  prepare(ledger_);
  const auto after = stages();
  EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()),
            (std::vector<std::string>{"probing 5", "starting 75", "failed 0"}));
  EXPECT_NE(stored_status().error, "no_readable_models");
  ASSERT_TRUE(ledger_entry("broken-a"));
  EXPECT_EQ(active_id(), "broken-a");
}

// A copy cut short (or still running) reads as a header; its tensor data stops early. Listed first, it is
// passed over by the pick like a file whose header does not read, unless it is whole.
struct CutFile {
  const char* what;
  bool whole;
  std::string (*bytes)(const std::string& whole, std::size_t header);
};

class PreparationWithACutFile : public Preparation, public ::testing::WithParamInterface<CutFile> {};

std::string standin_with_data() {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  return testing::gguf::with_tensor_data(std::move(w), 750);
}
std::size_t standin_header() {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  return testing::gguf::header_size(std::move(w), 750);
}

TEST_P(PreparationWithACutFile, ThePickPassesOverItUnlessItIsWhole) {
  const auto& c = GetParam();
  testing::TempDir first;
  testing::write_file(first.path() / "aa-cut.gguf", c.bytes(standin_with_data(), standin_header()));
  add_model("good.gguf");
  set_model_dirs({first.path(), models_dir()});
  const auto listed = server::scan::scan_models(server::sidecar::ModelPlaces::of(*state_->settings->read_blocking()));
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed[0].id, "aa-cut");
  EXPECT_EQ(listed[0].incomplete, !c.whole);

  prepare(ledger_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "starting 75", "ready 100"}));
  const std::string picked = c.whole ? "aa-cut" : "good";
  EXPECT_EQ(active_id(), picked);
  EXPECT_EQ(running_path(), ((c.whole ? first.path() : models_dir()) / (picked + ".gguf")).string());
  EXPECT_EQ(frames_of("active_model_changed").at(0)["id"], picked);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, PreparationWithACutFile,
    ::testing::Values(
        CutFile{"inside_the_tensor_data", false,
                [](const std::string& whole, std::size_t) { return whole.substr(0, 3000); }},
        CutFile{"at_the_end_of_the_header", false,
                [](const std::string& whole, std::size_t header) { return whole.substr(0, header); }},
        CutFile{"exactly_whole", true, [](const std::string& whole, std::size_t) { return whole; }}),
    [](const auto& info) { return std::string(info.param.what); });

// Only cut files installed: none is started by itself, as with unreadable ones; the user's choice is still
// tried, and the server refuses it as the real one does.
TEST_F(Preparation, WhenEveryFileIsCutShortNoneStartsByItselfButAChosenOneIsTried) {
  const std::string whole = standin_with_data();
  add_model("cut-a.gguf", whole.substr(0, 3000));
  add_model("cut-b.gguf", whole.substr(0, standin_header()));
  prepare(ledger_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "failed 0"}));
  EXPECT_EQ(stored_status(), EngineStatus::failed("no_readable_models"));
  EXPECT_FALSE(child_pid());
  EXPECT_FALSE(active_id());

  set_active("cut-a");
  prepare(ledger_);
  const auto after = stages();
  EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()),
            (std::vector<std::string>{"probing 5", "starting 75", "failed 0"}));
  EXPECT_EQ(active_id(), "cut-a");
  EXPECT_NE(stored_status().error, "no_readable_models");
  ASSERT_TRUE(ledger_entry("cut-a"));
  EXPECT_NE(ledger_entry("cut-a")->detail.find("not within the file bounds"), std::string::npos);
}

TEST_F(Preparation, ARememberedFailureWithoutCodeReadsAsACrashDuringProbe) {
  add_model("m.gguf");
  set_active("m");
  {
    std::lock_guard lock(ledger_->mutex);
    ledger_->value.record_failure("m", "", "gone");
    ledger_->value.record_failure("m", "", "gone");
  }
  prepare(ledger_);
  EXPECT_EQ(stored_status(),
            EngineStatus::failed_with_detail("llama_server_crashed_during_probe", "gone").for_model("m", "m.gguf"));
}

using ForeignServer = quorva::testing::ForeignHealthServer;

TEST_F(Preparation, AHealthAnswerFromAnotherProcessIsNeverReady) {
  add_model("good.gguf");
  ForeignServer foreign(options_.endpoints.port);
  testing::LogCapture logs;
  prepare(ledger_);
  EXPECT_TRUE(logs.has("engine found running llama-server without a child handle"));
  for (const auto& s : stages()) EXPECT_NE(s, "ready 100");
  EXPECT_EQ(stored_status().error, "spawn_failed");
  EXPECT_FALSE(child_pid());
}

TEST_F(Preparation, StepsAsideWhenItsChildIsReplacedDuringTheWait) {
  const auto path = add_model("slow.gguf", engine_gguf("", 30'000));
  set_active("slow");
  auto attempt = boost::asio::co_spawn(runtime_.executor(),
                                       prepare_once(app(), cells(), ledger_, 0, options_), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return child_pid().has_value(); }));
  // A user's switch or unload: takes the child out of the slot and stops it.
  {
    auto slot = state_->llama_server_child->lock_blocking();
    std::optional<runtime::process::Child> child = std::move(*slot);
    slot->reset();
    child->kill_and_wait_blocking();
  }
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  attempt.get();
  // No failure of ours: no failed status, no ledger entry, no engine-log entry, the path left alone.
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "starting 75"}));
  EXPECT_FALSE(ledger_entry("slow"));
  EXPECT_EQ(engine_log(), "");
  EXPECT_EQ(running_path(), path.string());
}

TEST_F(Preparation, StandsAsideWhileAnImageGenerationRuns) {
  add_model("good.gguf");
  state_->image_jobs_in_flight->store(1);
  prepare(ledger_);
  EXPECT_TRUE(stages().empty());
  EXPECT_FALSE(child_pid());
  state_->image_jobs_in_flight->store(0);
}

TEST_F(Preparation, InstallsTheProgramWhenMissingAndReportsTheInstallerFailure) {
  add_model("good.gguf");
  fs::remove(program_);
  // The release host is unreachable on purpose: a loopback port with nothing on it.
  options_.installer.download_base = "http://127.0.0.1:" + std::to_string(testing::engine_free_port());
  options_.installer.allow_loopback_http = true;
  options_.installer.rocm.sha256 = std::string(64, 'a');
  options_.installer.vulkan.sha256 = std::string(64, 'a');
  prepare(ledger_);
  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "installing 20", "failed 0"}));
  const auto failed = events("engine_install:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(stored_status().error, failed[0]["reason"].get<std::string>());
  EXPECT_EQ(stored_status().error, "network");
  EXPECT_FALSE(child_pid());
}

TEST(EngineNotes, EachSentenceEndsWithItsStopAndFitsTheDetail) {
  struct Case {
    std::string cause;
    std::string note;
  } cases[] = {
      {"Engine: tensor 'x' has invalid ggml type 99 (NONE)",
       "a.gguf could not be started: Engine: tensor 'x' has invalid ggml type 99 (NONE). b.gguf is used instead."},
      {"The engine ran out of memory while loading this model. Try a smaller quantization.",
       "a.gguf could not be started: The engine ran out of memory while loading this model. Try a smaller "
       "quantization. b.gguf is used instead."},
      {"  Engine: failed to load model:  \n", "a.gguf could not be started: Engine: failed to load model. b.gguf is used instead."},
      {"Is it a model?", "a.gguf could not be started: Is it a model? b.gguf is used instead."},
      {" ", "a.gguf could not be started. b.gguf is used instead."},
  };
  for (const auto& c : cases) EXPECT_EQ(gave_way_note("a.gguf", c.cause, "b.gguf"), c.note) << c.cause;

  EXPECT_EQ(none_started_detail("a.gguf", "Engine: error loading model: x"),
            "No model could be started. a.gguf: Engine: error loading model: x.");
  EXPECT_EQ(none_started_detail("a.gguf", ""), "No model could be started. a.gguf.");

  // A cause too long for the detail is cut, marked, and the sentence after it stays whole.
  std::string cause = "Engine: ";
  for (int i = 0; i < 100; ++i) cause += "\u00e9t\u00e9 ";
  const std::string note = gave_way_note("a.gguf", cause, "b.gguf");
  const auto shown = EngineStatus::of(true, 100, EngineStage::ready).with_detail(note);
  EXPECT_EQ(shown.detail, note);
  EXPECT_TRUE(note.ends_with("\u2026 b.gguf is used instead.")) << note;
  EXPECT_TRUE(none_started_detail("a.gguf", cause).ends_with("\u2026")) << none_started_detail("a.gguf", cause);
}

TEST(EngineLogTail, DropsTokenizerDumpsAndKeepsTheLast200Lines) {
  std::string text = "first\r\nllama_model_loader: - kv 20: tokenizer.ggml.tokens arr[str,151936]\n";
  text += "Tokenizer.GGML.Merges too\n";
  for (int i = 0; i < 250; ++i) text += "line " + std::to_string(i) + "\n";
  text += "last";
  const auto tail = engine_log_tail(text);
  EXPECT_EQ(tail.find("tokenizer"), std::string::npos);
  EXPECT_EQ(tail.find("first"), std::string::npos);
  EXPECT_TRUE(tail.starts_with("line 51\n"));
  EXPECT_TRUE(tail.ends_with("line 249\nlast"));
  EXPECT_EQ(engine_log_tail("a\r\nb"), "a\nb");
}

}  // namespace
}  // namespace quorva::llm::engine
