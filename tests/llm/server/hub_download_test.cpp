/*
 * Follows a GGUF model from its reference to an entry in the scan: building the job, queueing it,
 * choosing and fetching a matching projector, and recording both in the sidecar. The code under
 * test talks to a FakeHub, and the tests judge it by results, files on disk, requests the hub saw
 * and captured log lines. Most coroutines are run to their end with run_coro. The queue tests use
 * a background runtime instead, because a download goes on after the enqueue call has returned, so
 * they must wait for a state before looking at files.
 */
#include "llm/server/download.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "downloads/orchestrator.hpp"
#include "llm/server/model_files_fixture.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "../../runtime/coro_util.hpp"

namespace quorva::llm::server::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorva::testing::FakeHub;
using quorva::testing::LogCapture;
using quorva::testing::read_file;
using quorva::testing::run_coro;
using quorva::testing::write_file;
using downloads::types::JobState;
using Host = FakeHub::Host;
using Trouble = FakeHub::Trouble;

constexpr const char* kVisionRepo = "owner/Vision-7B-GGUF";

// Gives each test its own hub and download folder, on top of the two model directories from the
// base fixture.
class HubDownload : public quorva::testing::ModelFilesTest {
 protected:
  HubDownload() {
    downloads_ = home_.home() / "llm-downloads";
    // The folder has to exist even when nothing is downloaded, since fs::is_empty, used by a later
    // test, throws on a missing path.
    fs::create_directories(downloads_);
  }

  // Builds a new context on each call, so a test can change the hub, a timeout or the directories
  // in its copy without affecting another call.
  HubContext context() const {
    HubContext c;
    c.hub = hub_.endpoints();
    c.download.allow_loopback_http = true;
    c.download_dir = downloads_;
    // The download folder is deliberately not in this list. A projector found there is a hit at
    // the target itself, while one in these two is a hit across directories.
    c.model_dirs = {dir_a_, dir_b_};
    return c;
  }

  FakeHub hub_;
  fs::path downloads_;
};

// One repeated letter is enough where only size and identity matter. Different letters tell the
// writers apart, as 'o' for an old file and 'p' for the projector.
std::string bytes_of(std::size_t n, char fill = 'g') { return std::string(n, fill); }

// ---- The job ---------------------------------------------------------------------------------------------

TEST_F(HubDownload, JobIdentityAddressAndPaths) {
  // The id comes from the whole reference, with slash, colon and space turned into "-" and dots
  // and underscores kept. "hf.co/" thus stays in the id but drops out of the address, so one file
  // asked for with and without the prefix has two ids but the same target.
  struct Case {
    std::string ref;
    std::string id;
    std::string url_tail;
    std::string target_name;
  } cases[] = {
      {"owner/repo:file.gguf", "owner-repo-file.gguf", "/owner/repo/resolve/main/file.gguf?download=true",
       "file.gguf"},
      {"owner/repo:sub/Model Q4.gguf", "owner-repo-sub-Model-Q4.gguf",
       "/owner/repo/resolve/main/sub/Model%20Q4.gguf?download=true", "Model Q4.gguf"},
      {"hf.co/owner/repo:Llama-3.2-3B.Q4_K_M.gguf", "hf.co-owner-repo-Llama-3.2-3B.Q4_K_M.gguf",
       "/owner/repo/resolve/main/Llama-3.2-3B.Q4_K_M.gguf?download=true", "Llama-3.2-3B.Q4_K_M.gguf"},
  };
  for (const auto& c : cases) {
    auto job = build_gguf_job(c.ref, install_id_for(c.ref), context());
    ASSERT_TRUE(job.has_value()) << c.ref;
    EXPECT_EQ(job->id(), c.id);
    EXPECT_EQ(job->url(), hub_.origin(Host::hub) + c.url_tail);
    EXPECT_EQ(job->target_path(), downloads_ / c.target_name);
    // The extension is appended, not swapped: "Model Q4.gguf" is loaded as "Model Q4.gguf.part".
    // Both lie in the same folder, so the last step can be a plain rename.
    EXPECT_EQ(downloads::orchestrator::part_path_for(job->target_path(), job->part_extension()),
              downloads_ / (c.target_name + ".part"));
    const auto config = job->config();
    EXPECT_TRUE(config.emit_initial_progress);
    EXPECT_FALSE(config.hash_while_streaming);
    EXPECT_EQ(config.download_label, "downloading");
    EXPECT_EQ(config.verify_label, "verifying");
    // No digest was passed to build_gguf_job, so the job has none to compare with. A caller that
    // has one gives it as the fourth argument.
    EXPECT_FALSE(job->expected_sha256());
  }
  // The restore keeps the persisted id whatever the reference.
  EXPECT_EQ(build_gguf_job("owner/repo:file.gguf", "kept-id", context())->id(), "kept-id");

  // The last entry differs from the others: its file part ends in "/.", which would make the
  // folder itself the target. The caller gets the same error for it as for text that does not
  // parse.
  for (const char* bad : {"owner/repo", "owner/repo:", "not a ref:file.gguf", "owner/repo:../x.gguf", "owner/repo:a/."}) {
    auto job = build_gguf_job(bad, "x", context());
    ASSERT_FALSE(job.has_value()) << bad;
    EXPECT_EQ(job.error(), BackendError::internal("invalid model reference"));
  }
}

// ---- The queue -------------------------------------------------------------------------------------------

class HubQueue : public HubDownload {
 protected:
  HubQueue() {
    queue_ = std::make_shared<runtime::AsyncMutex<downloads::queue::GlobalDownloadQueue>>();
    // The queue asks this callback where to keep its state, and the answer keeps the state inside
    // the test's home. The blocking lock is used because a constructor cannot co_await.
    queue_->lock_blocking()->state_file = [this] {
      return std::optional<fs::path>(home_.home() / "downloads-state.json");
    };
  }
  // A job must have ended before the members go. The recorder's callback uses mutex_ and states_,
  // which are destroyed before rt_, so a late event would reach dead objects.
  ~HubQueue() override {
    // Nothing may keep running into the next test.
    on_rt(downloads::queue::cancel_running(queue_));
    // The running flag is polled with at most 500 pauses of 10 ms, about 5 s, so the wait for a
    // cancelled job is bounded.
    for (int i = 0; i < 500 && on_rt(running()); ++i) std::this_thread::sleep_for(10ms);
  }

  boost::asio::awaitable<bool> running() {
    auto q = co_await queue_->lock();
    co_return q->running;
  }

  // Starts the coroutine on the runtime and blocks the caller until it ends; get() also rethrows
  // an exception from it. It belongs on the test thread, as it would hold up a runtime thread that
  // called it.
  template <class T>
  T on_rt(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  // Keeps state events and drops the other kinds. It runs on the runtime while the test thread
  // reads, hence the lock. The states of different jobs go into one list without an id, so waiting
  // for a state is only clear while a single job can reach it.
  downloads::types::JobEventCallback recorder() {
    return [this](downloads::types::JobEvent e) {
      if (auto* s = std::get_if<downloads::types::event::State>(&e)) {
        std::lock_guard lock(mutex_);
        states_.push_back(s->state);
      }
    };
  }
  // Searches the whole history, not just the latest state, so a state that was passed quickly
  // still counts. After 1000 pauses of 10 ms, about 10 s, it gives up and returns false.
  bool wait_for_state(JobState state) {
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner block releases the lock before the sleep; otherwise the recorder would be kept
        // waiting through each pause.
        std::lock_guard lock(mutex_);
        if (std::find(states_.begin(), states_.end(), state) != states_.end()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before the queue and the records, and so destroyed after them.
  runtime::IoRuntime rt_{2};
  downloads::queue::QueueHandle queue_;
  std::mutex mutex_;
  std::vector<JobState> states_;
};

TEST_F(HubQueue, SameReferenceTwiceIsOneEntryAndATakenTargetIsRefused) {
  // The file is held back at the hub, so the first download stays live while the others are asked for.
  hub_.add_repo("owner/repo", {{"file.gguf", bytes_of(1000)}});
  hub_.add_repo("other/repo", {{"file.gguf", bytes_of(1000)}});
  hub_.set_slow_delay(5s);
  // Only the first repository's file is slow. The other needs no delay, because its request is
  // refused before any download starts.
  hub_.trouble(Host::hub, "/owner/repo/resolve/main/file.gguf", Trouble::slow);
  LogCapture logs;

  auto first = on_rt(enqueue_gguf_download(queue_, "owner/repo:file.gguf", recorder(), context()));
  // Both calls form the same id, "owner-repo-file.gguf". The repeat succeeds and returns that id,
  // and it is logged as well, but the queue does not grow.
  auto again = on_rt(enqueue_gguf_download(queue_, "owner/repo:file.gguf", recorder(), context()));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, "owner-repo-file.gguf");
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(on_rt(downloads::queue::snapshot(queue_)).size(), 1u);
  EXPECT_EQ(logs.count("gguf enqueued"), 2u);
  EXPECT_EQ(logs.field_of("gguf enqueued", "count"), "1");

  // The id would be new, "other-repo-file.gguf", but the target is again file.gguf in the download
  // folder. Two live jobs would write the same part file, so the second is refused.
  auto taken = on_rt(enqueue_gguf_download(queue_, "other/repo:file.gguf", recorder(), context()));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), BackendError::internal("download target in use"));
  EXPECT_EQ(on_rt(downloads::queue::snapshot(queue_)).size(), 1u);

  auto bad = on_rt(enqueue_gguf_download(queue_, "owner/repo", recorder(), context()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), BackendError::internal("invalid model reference"));
  // Still the two lines from the accepted calls: neither refusal is logged as enqueued.
  EXPECT_EQ(logs.count("gguf enqueued"), 2u);
}

// The install's sidecar is written from the checked part file before its rename, so a model in place always
// names its install, whenever the program stops; a file that fails its check leaves none.
TEST_F(HubDownload, TheFileComesIntoPlaceWithItsSidecarOnlyWhenChecked) {
  const std::string body = bytes_of(70'000);
  hub_.add_repo("owner/repo", {{"file.gguf", body}, {"bad.gguf", body}});
  // Filled in from inside the Completed event. Looking only after the run would also pass if the
  // sidecar were written too late.
  bool sidecar_at_rename = false;
  auto job = build_gguf_job("owner/repo:file.gguf", install_id_for("owner/repo:file.gguf"), context());
  ASSERT_TRUE(job);
  auto on_event = [&](downloads::types::JobEvent event) {
    const auto* s = std::get_if<downloads::types::event::State>(&event);
    if (s && s->state == JobState::Completed) sidecar_at_rename = sidecar::read_sidecar(downloads_ / "file.gguf").has_value();
  };
  ASSERT_TRUE(run_coro(downloads::orchestrator::run_job_with_context(*job, 0, nullptr, on_event)));
  EXPECT_TRUE(sidecar_at_rename);
  const auto record = sidecar::read_sidecar(downloads_ / "file.gguf");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "owner-repo-file.gguf");
  EXPECT_EQ(record->repo, std::optional<std::string>("owner/repo"));
  EXPECT_EQ(record->size_bytes, body.size());
  // A new install names no projector yet; record_install_metadata adds it once one has been
  // fetched.
  EXPECT_EQ(record->mmproj_path, std::nullopt);

  // The digest has the right length for SHA-256 but does not belong to the body, so the download
  // itself works and the check afterwards fails.
  auto bad = build_gguf_job("owner/repo:bad.gguf", "owner-repo-bad.gguf", context(), std::string(64, 'a'));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(run_coro(downloads::orchestrator::run_job_with_context(*bad, 0, nullptr, nullptr)));
  EXPECT_FALSE(fs::exists(downloads_ / "bad.gguf"));
  EXPECT_FALSE(fs::exists(downloads_ / "bad.json"));
}

// ---- Projector choice and names --------------------------------------------------------------------------

TEST(HubProjectorChoice, BestPrecisionThenNameInTheHubsOrder) {
  using Names = std::vector<std::string>;
  // Precision decides first and the name breaks ties: between Q8_0 and Q4_K the smaller name wins,
  // not the finer quantisation. A name holding both f32 and q8 counts as f32. Matching ignores
  // case, but the result keeps the hub's spelling.
  struct Case {
    Names siblings;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"mmproj-model-f16.gguf", "mmproj-model-Q8_0.gguf", "mmproj-model-f32.gguf"}, "mmproj-model-f32.gguf"},
      {{"mmproj-Q8_0.gguf", "mmproj-Q4_K.gguf"}, "mmproj-Q4_K.gguf"},
      {{"mmproj-bf16.gguf", "mmproj.gguf"}, "mmproj-bf16.gguf"},
      {{"mmproj-model-f32-q8.gguf", "mmproj-f16.gguf"}, "mmproj-model-f32-q8.gguf"},
      {{"mmproj-q4.gguf", "mmproj-plain.gguf"}, "mmproj-plain.gguf"},
      {{"README.md", "Mmproj-F16.GGUF"}, "Mmproj-F16.GGUF"},
      // Equal in lower case: the hub's order holds.
      {{"MMPROJ-F16.gguf", "mmproj-f16.GGUF"}, "MMPROJ-F16.gguf"},
      {{"mmproj-f16.GGUF", "MMPROJ-F16.gguf"}, "mmproj-f16.GGUF"},
      // Only top-level names: a folder named like a projector does not make its files projectors.
      {{"vision/mmproj-f16.gguf"}, std::nullopt},
      {{"mmproj-x/model.gguf", "model-Q4_K_M.gguf"}, std::nullopt},
      {{"mmproj-f16.safetensors", "model.gguf"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<MmprojCandidate> siblings;
    // The size is left out, as the choice must not depend on it.
    for (const auto& n : c.siblings) siblings.push_back({n, std::nullopt});
    const auto chosen = choose_mmproj(siblings);
    EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen) << ::testing::PrintToString(c.siblings);
  }
  // A lower rank wins. f32 gives 0 and bf16 gives 2, a name without a precision gives 10 and Q6_K
  // falls to 999, which is why a plain "mmproj.gguf" loses to bf16 but beats a quantised file.
  EXPECT_EQ(precision_rank("mmproj-model-f32-q8.gguf"), 0u);
  EXPECT_EQ(precision_rank("mmproj-BF16.gguf"), 2u);
  EXPECT_EQ(precision_rank("mmproj-Q6_K.gguf"), 999u);
  EXPECT_EQ(precision_rank("mmproj.gguf"), 10u);
}

TEST(HubProjectorNames, GenericHubNamesTakeTheModelsBaseName) {
  // The model loses its quantisation ending and the hub name its "mmproj" prefix, then the two are
  // joined. "gemma-3-4b-it.Q8_0.gguf" leaves "gemma-3-4b-it", "mmproj-model-f16.gguf" leaves
  // "model-f16", and the result is "mmproj-gemma-3-4b-it-model-f16.gguf". Extra separators after
  // the prefix go too, so "MMPROJ_-F16.GGUF" contributes just "F16".
  struct Case {
    std::string model, hub, saved;
  } cases[] = {
      {"gemma-3-4b-it.Q8_0.gguf", "mmproj-model-f16.gguf", "mmproj-gemma-3-4b-it-model-f16.gguf"},
      {"llava-v1.6-Q4_K.gguf", "mmproj-f16.gguf", "mmproj-llava-v1.6-f16.gguf"},
      {"llava-v1.6-Q4_K.gguf", "mmproj.gguf", "mmproj-llava-v1.6.gguf"},
      {"llava-v1.6-Q4_K.gguf", "MMPROJ_-F16.GGUF", "mmproj-llava-v1.6-F16.gguf"},
      // Already paired by name: kept as the hub has it.
      {"Qwen2-VL-7B-Instruct-Q4_K_M.gguf", "mmproj-Qwen2-VL-7B-Instruct-f16.gguf",
       "mmproj-Qwen2-VL-7B-Instruct-f16.gguf"},
      {"Qwen2-VL-7B-Instruct-Q4_K_M.gguf", "MMPROJ-qwen2-vl-7b-instruct.gguf", "MMPROJ-qwen2-vl-7b-instruct.gguf"},
      // A base under 4 bytes never pairs by name, so the name is formed.
      {"phi-q4.gguf", "mmproj-phi-f16.gguf", "mmproj-phi-phi-f16.gguf"},
      // Nothing to pair with.
      {"-Q4_K_M.gguf", "mmproj-f16.gguf", "mmproj-f16.gguf"},
      {"", "mmproj-f16.gguf", "mmproj-f16.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(paired_mmproj_name(c.model, c.hub), c.saved) << c.model << " / " << c.hub;

  // What the scan will make of a formed name: it belongs to its model and not to another model's.
  const fs::path dir = "/nowhere";
  // No files are created for this, so the match has to work from the names alone.
  EXPECT_TRUE(scan::mmproj_matches_model(dir / "gemma-3-4b-it.Q8_0.gguf",
                                         dir / paired_mmproj_name("gemma-3-4b-it.Q8_0.gguf", "mmproj-model-f16.gguf")));
  EXPECT_FALSE(scan::mmproj_matches_model(dir / "llava-v1.6-Q4_K.gguf",
                                          dir / paired_mmproj_name("gemma-3-4b-it.Q8_0.gguf", "mmproj-f16.gguf")));
}

// ---- The lookup ------------------------------------------------------------------------------------------

TEST_F(HubDownload, LookupAsksForSizesAndPicksTheCandidate) {
  // The f32 file in "vision/" has the best precision of the three projectors. That f16 is picked
  // all the same shows that subfolders are left out before ranks are compared.
  hub_.add_repo(kVisionRepo, {{"Vision-7B-Q4_K_M.gguf", "m"},
                              {"mmproj-model-Q8_0.gguf", "q8"},
                              {"mmproj-model-f16.gguf", "f16-bytes"},
                              {"vision/mmproj-f32.gguf", "sub"}});
  auto found = run_coro(lookup_mmproj(std::string(kVisionRepo) + ":Vision-7B-Q4_K_M.gguf", context()));
  ASSERT_TRUE(std::holds_alternative<MmprojLookup>(found));
  const auto& lookup = std::get<MmprojLookup>(found);
  EXPECT_EQ(lookup.repo, kVisionRepo);
  // 9 is the length of "f16-bytes", so the size comes from the hub's answer.
  EXPECT_EQ(lookup.candidate, (MmprojCandidate{"mmproj-model-f16.gguf", 9}));
  const auto requests = hub_.requests_to(Host::hub);
  ASSERT_EQ(requests.size(), 1u);
  // The blobs parameter makes the hub's model API include file sizes. Without them a projector
  // already on disk could not be recognised.
  EXPECT_EQ(requests[0].target, "/api/models/owner/Vision-7B-GGUF?blobs=true");

  // A missing size is no error: the same candidate is found, only with nullopt, and the fetch then
  // has nothing to compare a local file with.
  hub_.hide_sizes(kVisionRepo);
  found = run_coro(lookup_mmproj(std::string(kVisionRepo) + ":Vision-7B-Q4_K_M.gguf", context()));
  ASSERT_TRUE(std::holds_alternative<MmprojLookup>(found));
  EXPECT_EQ(std::get<MmprojLookup>(found).candidate, (MmprojCandidate{"mmproj-model-f16.gguf", std::nullopt}));
}

TEST_F(HubDownload, LookupWithoutAProjectorSaysWhyOnce) {
  const std::string repo = "owner/repo";
  const std::string path = "/api/models/" + repo;
  // Three messages separate the reasons: the hub answered with an error status, the answer could
  // not be used, or it was readable but held no projector. A repeated "siblings" key falls under
  // the second, although taking the last one would have given a candidate. A missing key counts as
  // an empty list and falls under the third.
  struct Case {
    std::string name;
    // Takes the hub as a parameter because the loop makes a new one for each row.
    std::function<void(FakeHub&)> arrange;
    std::string message;
    std::string field;
    std::string value;  // empty: only present
  } cases[] = {
      {"repo not found", [&](FakeHub& h) { h.trouble(Host::hub, path, Trouble::repo_not_found); },
       "HF API model lookup failed; skipping mmproj fetch", "status", "401"},
      {"gated", [&](FakeHub& h) { h.trouble(Host::hub, path, Trouble::gated); },
       "HF API model lookup failed; skipping mmproj fetch", "status", "401"},
      {"404", [&](FakeHub& h) { h.trouble(Host::hub, path, Trouble::not_found); },
       "HF API model lookup failed; skipping mmproj fetch", "status", "404"},
      {"rate limited", [&](FakeHub& h) { h.trouble(Host::hub, path, Trouble::rate_limited); },
       "HF API model lookup failed; skipping mmproj fetch", "status", "429"},
      {"malformed", [&](FakeHub& h) { h.trouble(Host::hub, path, Trouble::malformed_json); },
       "HF API model JSON parse failed; skipping mmproj fetch", "error", ""},
      {"sibling without rfilename", [&](FakeHub& h) { h.set_repo_info(repo, R"({"siblings":[{"size":3}]})"); },
       "HF API model JSON parse failed; skipping mmproj fetch", "error", ""},
      {"repeated key",
       [&](FakeHub& h) { h.set_repo_info(repo, R"({"siblings":[],"siblings":[{"rfilename":"mmproj.gguf"}]})"); },
       "HF API model JSON parse failed; skipping mmproj fetch", "error", ""},
      {"size of the wrong type",
       [&](FakeHub& h) { h.set_repo_info(repo, R"({"siblings":[{"rfilename":"mmproj.gguf","size":"3"}]})"); },
       "HF API model JSON parse failed; skipping mmproj fetch", "error", ""},
      {"over the cap", [&](FakeHub& h) { h.trouble(Host::hub, path, Trouble::oversized_4mib); },
       "HF API model JSON parse failed; skipping mmproj fetch", "error", ""},
      {"no siblings key", [&](FakeHub& h) { h.set_repo_info(repo, R"({"id":"owner/repo","extra":{"x":1}})"); },
       "no mmproj sibling found in HF repo", "repo", "owner/repo"},
      {"no candidate", [&](FakeHub& h) { h.add_repo(repo, {{"model-Q4_K_M.gguf", "m"}, {"vision/mmproj.gguf", "p"}}); },
       "no mmproj sibling found in HF repo", "repo", "owner/repo"},
  };
  for (const auto& c : cases) {
    // A new hub and log per row keep the trouble and messages of one row out of the next, so the
    // count of exactly one holds for this lookup alone.
    FakeHub hub;
    c.arrange(hub);
    auto ctx = context();
    ctx.hub = hub.endpoints();
    LogCapture logs;
    auto found = run_coro(lookup_mmproj(repo + ":model-Q4_K_M.gguf", ctx));
    EXPECT_TRUE(std::holds_alternative<NoProjector>(found)) << c.name;
    // Has to be an ASSERT, as the next line takes element 0.
    ASSERT_EQ(logs.count(c.message), 1u) << c.name;
    const auto r = logs.with_message(c.message)[0];
    EXPECT_EQ(r.target, kLogTarget);
    // Info, not warning: a model without a projector is an ordinary outcome. A projector that was
    // found but could not be fetched is logged as a warning.
    EXPECT_EQ(r.level, diagnostics::log::Level::info);
    EXPECT_EQ(LogCapture::field(r, "repo"), "owner/repo") << c.name;
    // The wording of parse errors is left open, so those rows only require that the field is
    // there.
    if (c.value.empty()) {
      EXPECT_NE(LogCapture::field(r, c.field), "<absent>") << c.name;
    }
    else EXPECT_EQ(LogCapture::field(r, c.field), c.value) << c.name;
  }
}

TEST_F(HubDownload, LookupIsBoundedInTime) {
  hub_.add_repo("owner/repo", {{"mmproj-f16.gguf", "p"}});
  hub_.set_slow_delay(3s);
  hub_.trouble(Host::hub, "/api/models/owner/repo", Trouble::slow);
  auto ctx = context();
  // The limit of 300 ms lies far below the hub's delay of 3 s. The 2500 ms allowed further down
  // sits between them: an ignored timeout would exceed it, while a slow machine still has room.
  ctx.lookup_total_timeout = 300ms;
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  auto found = run_coro(lookup_mmproj("owner/repo:model.gguf", ctx));
  EXPECT_TRUE(std::holds_alternative<NoProjector>(found));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  ASSERT_EQ(logs.count("HF API model lookup error; skipping mmproj fetch"), 1u);
  EXPECT_TRUE(logs.field_of("HF API model lookup error; skipping mmproj fetch", "error").has_value());
}

TEST_F(HubDownload, LookupOfAnUnreachableHubOrABadReference) {
  auto ctx = context();
  // Nothing is expected to listen on port 1, so the connection fails without any HTTP status. That
  // gives the "lookup error" message and not "lookup failed".
  ctx.hub.hub_web_base = "http://127.0.0.1:1";
  LogCapture logs;
  EXPECT_TRUE(std::holds_alternative<NoProjector>(run_coro(lookup_mmproj("owner/repo:model.gguf", ctx))));
  EXPECT_EQ(logs.count("HF API model lookup error; skipping mmproj fetch"), 1u);

  logs.clear();
  EXPECT_TRUE(std::holds_alternative<NoProjector>(run_coro(lookup_mmproj("no reference", context()))));
  EXPECT_TRUE(logs.with_message("HF API model lookup error; skipping mmproj fetch").empty());
  // The first lookup went to the other address, and the bad reference must end before a request is
  // made, so this hub has seen none.
  EXPECT_TRUE(hub_.requests().empty());
}

// ---- Fetching a projector --------------------------------------------------------------------------------

class HubProjector : public HubDownload {
 protected:
  // The two contents are declared further down but have default initialisers, so they are ready
  // before this body runs.
  HubProjector() {
    hub_.add_repo(kVisionRepo, {{"Vision-7B-Q4_K_M.gguf", model_bytes_}, {"mmproj-model-f16.gguf", projector_}});
  }

  std::string model_ref() const { return std::string(kVisionRepo) + ":Vision-7B-Q4_K_M.gguf"; }
  // "Vision-7B-Q4_K_M.gguf" without its quantisation is "Vision-7B", followed by what is left of
  // the hub name, "model-f16".
  fs::path paired() const { return downloads_ / "mmproj-Vision-7B-model-f16.gguf"; }

  struct Probe {
    MmprojFetchOutcome outcome;
    int started = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  };
  // Runs one fetch and gathers what its callbacks reported. The counters are shared pointers
  // captured by value, so they live as long as the callbacks do, and are copied into the result
  // once the coroutine has ended.
  Probe probe(const HubContext& ctx) {
    Probe p;
    auto progress = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
    auto count = std::make_shared<int>(0);
    p.outcome = run_coro(probe_and_download_mmproj_for_repo_with_progress(
        model_ref(), [count] { ++*count; }, [progress](std::uint64_t d, std::uint64_t t) { progress->emplace_back(d, t); },
        ctx));
    p.started = *count;
    p.progress = *progress;
    return p;
  }
  // Counts requests for file contents and leaves out the API lookup. It looks at hub_ only, so it
  // is no use to a test that points its context at another hub.
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : hub_.requests_to(Host::hub))
      if (r.path.find("/resolve/main/") != std::string::npos) ++n;
    return n;
  }

  std::string model_bytes_ = quorva::testing::gguf_bytes("llava");
  std::string projector_ = bytes_of(4096, 'p');
};

TEST_F(HubProjector, DownloadsUnderThePairedNameThroughTheCdn) {
  LogCapture logs;
  const auto p = probe(context());
  EXPECT_EQ(p.outcome, MmprojFetchOutcome(Fetched{paired()}));
  EXPECT_EQ(read_file(paired()), projector_);
  // A projector is no model: its job writes no sidecar.
  EXPECT_FALSE(fs::exists(sidecar::sidecar_path_for(paired())));
  EXPECT_FALSE(fs::exists(downloads_ / "mmproj-model-f16.gguf"));
  EXPECT_EQ(p.started, 1);
  ASSERT_FALSE(p.progress.empty());
  // The first report comes before the size is known, hence 0 of 0; the last must reach the full
  // 4096.
  EXPECT_EQ(p.progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(p.progress.back(), (std::pair<std::uint64_t, std::uint64_t>{4096, 4096}));
  EXPECT_EQ(logs.field_of("mmproj sibling discovered in HF repo; downloading", "candidate"), "mmproj-model-f16.gguf");
  EXPECT_EQ(logs.field_of("mmproj sibling discovered in HF repo; downloading", "repo"), kVisionRepo);
  EXPECT_EQ(logs.field_of("mmproj downloaded", "size"), "4096");
  EXPECT_EQ(file_requests(), 1u);
  // The hub answers with a redirect, so the one request to it leads to one at the storage.
  EXPECT_EQ(hub_.cdn().storage_requests().size(), 1u);
}

TEST_F(HubProjector, ReusesOnlyAFileOfTheAnnouncedSize) {
  // The size announced by the hub decides on reuse. 4095 bytes against 4096 is no match, and with
  // sizes hidden even an identical file is fetched again. A file of another size at the target is
  // replaced, as the content check in the loop shows.
  struct Case {
    std::string name;
    std::optional<std::string> at_target;
    std::optional<std::string> in_other_dir;
    bool hide_sizes;
    bool downloads;
    bool cross_dir_hit;
  } cases[] = {
      {"same size at the target", projector_, std::nullopt, false, false, false},
      {"other size at the target", bytes_of(10, 'o'), std::nullopt, false, true, false},
      {"size unknown", projector_, std::nullopt, true, true, false},
      {"same size in another model directory", std::nullopt, projector_, false, false, true},
      {"other size in another model directory", std::nullopt, bytes_of(4095, 'o'), false, true, false},
      {"unknown size in another model directory", std::nullopt, projector_, true, true, false},
  };
  for (const auto& c : cases) {
    FakeHub hub;
    hub.add_repo(kVisionRepo, {{"Vision-7B-Q4_K_M.gguf", model_bytes_}, {"mmproj-model-f16.gguf", projector_}});
    if (c.hide_sizes) hub.hide_sizes(kVisionRepo);
    // A projector left by the previous row would count as a hit in this one, so both places it can
    // lie in are cleared first.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    fs::remove(dir_b_ / paired().filename());
    if (c.at_target) write_file(paired(), *c.at_target);
    if (c.in_other_dir) write_file(dir_b_ / paired().filename(), *c.in_other_dir);
    auto ctx = context();
    ctx.hub = hub.endpoints();
    LogCapture logs;
    const auto p = probe(ctx);

    const fs::path where = c.cross_dir_hit ? dir_b_ / paired().filename() : paired();
    EXPECT_EQ(p.outcome, MmprojFetchOutcome(Fetched{where})) << c.name;
    EXPECT_EQ(read_file(where), projector_) << c.name;
    // Counted by hand, because each row has its own hub and file_requests() would look at the
    // fixture's.
    std::size_t resolves = 0;
    for (const auto& r : hub.requests_to(Host::hub)) resolves += r.path.find("/resolve/main/") != std::string::npos;
    EXPECT_EQ(resolves, c.downloads ? 1u : 0u) << c.name;
    // The start callback fires for a reused file too, so a caller sees a start whichever way the
    // projector is obtained.
    EXPECT_EQ(p.started, 1) << c.name;
    if (!c.downloads) {
      // Reuse gives a single report that is already complete, 4096 of 4096, so a progress display
      // still ends full.
      EXPECT_EQ(p.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4096, 4096}})) << c.name;
      EXPECT_FALSE(logs.has("mmproj downloaded")) << c.name;
    }
    EXPECT_EQ(logs.count("mmproj cross-dir cache hit; skipping download"), c.cross_dir_hit ? 1u : 0u) << c.name;
    if (c.cross_dir_hit) {
      EXPECT_EQ(logs.field_of("mmproj cross-dir cache hit; skipping download", "leaf"), paired().filename().string());
      EXPECT_FALSE(fs::exists(paired())) << "a cross-directory hit is not copied";
    }
  }
}

TEST_F(HubProjector, ModelDirectoriesAreTakenAsStored) {
  // Empty as stored: no walk, and no default directory in its place.
  write_file(dir_a_ / paired().filename(), projector_);
  auto ctx = context();
  // With the usual list the copy in dir_a_ would be a hit, as its size fits. The download that
  // follows shows that the empty list was respected.
  ctx.model_dirs.clear();
  LogCapture logs;
  EXPECT_EQ(probe(ctx).outcome, MmprojFetchOutcome(Fetched{paired()}));
  EXPECT_FALSE(logs.has("mmproj cross-dir cache hit; skipping download"));
  EXPECT_EQ(file_requests(), 1u);

  // The context made from settings carries their lists unchanged.
  config::DesktopSettings settings;
  settings.download_paths.llm = downloads_;
  // In the opposite order to context(), so that sorting or reordering on the way would be noticed.
  settings.model_dirs = {dir_b_, dir_a_};
  const auto made = HubContext::of(settings, hub_.endpoints());
  EXPECT_EQ(made.model_dirs, settings.model_dirs);
  EXPECT_EQ(made.download_dir, downloads_);
  EXPECT_TRUE(made.download.allow_loopback_http);
  EXPECT_EQ(HubContext::of(config::DesktopSettings{}).model_dirs, std::vector<fs::path>{});
}

TEST_F(HubProjector, AFailedFetchIsSoftAndLeavesNothingBehind) {
  hub_.add_repo("owner/broken", {{"mmproj-f16.gguf", "p"}});
  // Only the file address is in trouble. The lookup still succeeds, so the start callback has
  // fired before the fetch fails.
  hub_.trouble(Host::hub, "/owner/broken/resolve/main/mmproj-f16.gguf", Trouble::server_error);
  LogCapture logs;
  int started = 0;
  auto outcome = run_coro(probe_and_download_mmproj_for_repo_with_progress(
      "owner/broken:broken-model-Q4_0.gguf", [&] { ++started; }, {}, context()));
  EXPECT_EQ(outcome, MmprojFetchOutcome(Failed{}));
  EXPECT_EQ(started, 1);
  const auto warnings = logs.with_message("mmproj download failed (soft failure — main GGUF stays installed)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, diagnostics::log::Level::warn);
  EXPECT_EQ(LogCapture::field(warnings[0], "error"), "internal error: network: status 500");
  // Covers the part file as well as the final name.
  EXPECT_TRUE(fs::is_empty(downloads_));

  // A hub name that is no valid reference never reaches a path.
  hub_.set_repo_info("owner/odd", R"({"siblings":[{"rfilename":"mmproj-..evil.gguf"}]})");
  logs.clear();
  // Both callbacks are left empty here, which callers may do. The refused name gives the same
  // Failed outcome and warning as a network error.
  outcome = run_coro(probe_and_download_mmproj_for_repo_with_progress("owner/odd:odd-model.gguf", {}, {}, context()));
  EXPECT_EQ(outcome, MmprojFetchOutcome(Failed{}));
  EXPECT_EQ(logs.count("mmproj download failed (soft failure — main GGUF stays installed)"), 1u);
}

TEST_F(HubProjector, DirectProjectorReferences) {
  // The phone names the projector: its own name without a model, the paired one with it.
  auto plain = run_coro(download_mmproj(std::string(kVisionRepo) + ":mmproj-model-f16.gguf", context()));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, downloads_ / "mmproj-model-f16.gguf");
  // The model reference supplies the base for the saved name; without it the hub's own name was
  // kept above.
  auto paired_path =
      run_coro(download_mmproj(std::string(kVisionRepo) + ":mmproj-model-f16.gguf", context(), model_ref(), 4096));
  ASSERT_TRUE(paired_path.has_value());
  EXPECT_EQ(*paired_path, paired());
  EXPECT_EQ(read_file(paired()), projector_);

  for (const char* bad : {"", "owner/repo", "owner/repo:../mmproj.gguf", "owner/repo:sub/."}) {
    auto r = run_coro(download_mmproj(bad, context()));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), BackendError::internal("invalid mmproj reference"));
  }
  auto missing = run_coro(download_mmproj(std::string(kVisionRepo) + ":mmproj-none.gguf", context()));
  ASSERT_FALSE(missing.has_value());
  // Asked for directly, a missing projector is an error for the caller to handle. The probing
  // function turns such errors into Failed and a log line instead.
  EXPECT_EQ(missing.error(), BackendError::internal("not found"));
}

// ---- End to end ------------------------------------------------------------------------------------------

TEST_F(HubQueue, QueuedInstallWithItsProjectorIsListedAsVision) {
  const std::string model = quorva::testing::gguf_bytes("llava", "Vision 7B");
  const std::string projector = bytes_of(8192, 'p');
  hub_.add_repo(kVisionRepo, {{"Vision-7B-Q4_K_M.gguf", model}, {"mmproj-model-f16.gguf", projector}});
  const std::string ref = std::string(kVisionRepo) + ":Vision-7B-Q4_K_M.gguf";

  auto id = on_rt(enqueue_gguf_download(queue_, ref, recorder(), context()));
  ASSERT_TRUE(id.has_value());
  // The enqueue call returns while the download is still to come. The model file and its sidecar
  // must be in place before they are read and extended below.
  ASSERT_TRUE(wait_for_state(JobState::Completed));
  const fs::path model_path = downloads_ / "Vision-7B-Q4_K_M.gguf";
  EXPECT_EQ(read_file(model_path), model);
  // Through the hub's redirect to the CDN and on to its storage.
  ASSERT_FALSE(hub_.cdn().download_requests().empty());
  EXPECT_EQ(hub_.cdn().download_requests()[0], "/repos/owner/Vision-7B-GGUF/Vision-7B-Q4_K_M.gguf");

  auto outcome = on_rt(probe_and_download_mmproj_for_repo_with_progress(ref, {}, {}, context()));
  ASSERT_EQ(outcome, MmprojFetchOutcome(Fetched{downloads_ / "mmproj-Vision-7B-model-f16.gguf"}));
  // Comes after both files are in place, since it ties the projector's path to the installed
  // model.
  record_install_metadata(ref, model_path, std::get<Fetched>(outcome).path);

  const auto models = scan::scan_models_dirs({downloads_});
  // The folder now holds two GGUF files, but the projector is not listed as a model of its own; it
  // only marks its model as having one.
  ASSERT_EQ(models.size(), 1u);
  // The scan reports the id the queue handed out, so the install can be traced from the request to
  // the list.
  EXPECT_EQ(models[0].id, *id);
  EXPECT_TRUE(models[0].mmproj_present);
  EXPECT_EQ(sidecar::read_sidecar(model_path)->mmproj_path, downloads_ / "mmproj-Vision-7B-model-f16.gguf");
}

}  // namespace
}  // namespace quorva::llm::server::download
