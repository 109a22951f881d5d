// The queue commands from the window, over slow stand-in downloads: what they list, what they change and
// what "downloads-state.json" holds after each step.

#include "ipc/commands/models/install_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "command_fixture.hpp"
#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "ipc/commands/models/install.hpp"
#include "support/release_host.hpp"
#include "support/time_scale.hpp"

namespace quorva::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dq = ::quorva::downloads::queue;
namespace dp = ::quorva::downloads::persistence;
using ::quorva::downloads::testing::pattern;
using ::quorva::downloads::testing::TestJob;

class InstallQueue : public CommandFixture {
 protected:
  FakeReleaseHost host_;
  fs::path models_ = home_.home() / "models";
  fs::path state_file_ = *dp::state_file_path();

  // A download of 3 MiB that trickles in for about 1.5 s, so it can be paused or cancelled while it runs even
  // when a busy machine is slow between a progress event and the command that follows it.
  std::shared_ptr<TestJob> slow_job(const std::string& id) {
    host_.add_asset("/" + id, {.body = pattern(3 << 20), .drip = 15ms, .drip_bytes = 32 * 1024});
    auto j = std::make_shared<TestJob>();
    j->id_text = id;
    j->source = host_.base_url() + "/" + id;
    j->target = models_ / (id + ".gguf");
    j->extension = "gguf.part";
    return j;
  }

  // Queues `id` as install_model would, with the install callback over the recording window.
  void add(const std::string& id) {
    auto job = slow_job(id);
    ipc::commands::models::install::CallbackContext c;
    c.app = app_;
    c.id = id;
    c.model_ref = "org/repo:" + id + ".gguf";
    c.target = job->target;
    llm::Endpoints no_hub;  // the finalisation looks for no projector anywhere
    no_hub.hub_web_base.clear();
    c.finish = ipc::commands::models::install::spawn_finalisation(runtime_.executor(), app_, state_, no_hub);
    auto callback = ipc::commands::models::install::make_event_callback(std::move(c));
    auto added = on_rt(dq::enqueue_with_persist(state_->download_queue, id, job, std::move(callback),
                                                "org/repo:" + id + ".gguf", "gguf"));
    ASSERT_TRUE(added.added());
  }

  template <class T>
  T on_rt(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }

  json list() { return ok("list_install_queue"); }
  std::string state_of(const std::string& id) {
    for (const auto& e : list())
      if (e["id"] == id) return e["state"];
    return "";
  }
  bool wait_state(const std::string& id, const std::string& state) {
    for (int i = 0; i < 2000; ++i) {
      if (state_of(id) == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Until the window has heard of some bytes of `id` (the part file is sized in advance, so its size says
  // nothing).
  void wait_bytes(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : app_->events()) {
        if (e.name != "model_install:progress") continue;
        const auto p = json::parse(e.payload);
        if (p["id"] == id && p["downloaded"].get<std::uint64_t>() >= 64 * 1024) return;
      }
      std::this_thread::sleep_for(2ms);
    }
    FAIL() << "no bytes of " << id;
  }
  bool idle() {
    return !on_rt([](dq::QueueHandle q) -> boost::asio::awaitable<bool> { co_return (co_await q->lock())->running; }(
        state_->download_queue));
  }
  void wait_idle() {
    for (int i = 0; i < 2000 && !idle(); ++i) std::this_thread::sleep_for(5ms);
  }
  std::vector<dp::PausedEntry> saved() { return on_rt(dp::load_from(state_file_)); }
  std::vector<std::string> window_events() {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
};

TEST_F(InstallQueue, AnEmptyQueueListsNothingAndEveryCommandAnswersNullWritingNothing) {
  EXPECT_EQ(list(), json::array());
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{{"cancel_install", json::object()},
                                                                      {"pause_install", json::object()},
                                                                      {"cancel_install_by_id", {{"installId", "x"}}},
                                                                      {"resume_install", {{"installId", "x"}}}}) {
    EXPECT_EQ(ok(name, args), nullptr) << name;
  }
  EXPECT_FALSE(fs::exists(state_file_));
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(InstallQueue, InstallIdsAreCheckedAsSentNotTrimmed) {
  const struct {
    std::string id;
    std::string kind;  // "" accepted
  } cases[] = {
      {std::string(512, 'a'), ""},
      {std::string(513, 'a'), "invalid_input"},
      {"", "invalid_input"},
      {"a\tb", "invalid_input"},
      {"a\xc2\x85", "invalid_input"},  // U+0085
  };
  for (const auto& c : cases)
    for (const char* command : {"cancel_install_by_id", "resume_install"})
      EXPECT_EQ(kind(command, {{"installId", c.id}}), c.kind) << command << " " << c.id.size();

  add("m");
  wait_bytes("m");
  ASSERT_EQ(ok("pause_install"), nullptr);
  ASSERT_TRUE(wait_state("m", "paused"));
  wait_idle();
  // A leading space makes another id: nothing is resumed or cancelled.
  EXPECT_EQ(ok("resume_install", {{"installId", " m"}}), nullptr);
  EXPECT_EQ(ok("cancel_install_by_id", {{"installId", " m"}}), nullptr);
  EXPECT_EQ(state_of("m"), "paused");
  EXPECT_TRUE(fs::exists(models_ / "m.gguf.part"));
}

TEST_F(InstallQueue, PauseResumeAndCancelStepByStepWithTheStateFile) {
  add("a");
  add("b");
  wait_bytes("a");
  // A running entry lists with 0 bytes, a waiting one as queued; the running one is in the list file from its
  // start, the waiting one is not.
  EXPECT_EQ(list(), json::parse(R"([{"id":"a","state":"downloading","downloaded":0,"total":0},
                                    {"id":"b","state":"queued","downloaded":0,"total":0}])"));
  const auto running = saved();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].id, "a");

  // Pause: the entry is saved at once; then b runs.
  ASSERT_EQ(ok("pause_install"), nullptr);
  auto now = saved();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].id, "a");
  EXPECT_EQ(now[0].model_ref, "org/repo:a.gguf");
  ASSERT_TRUE(wait_state("b", "downloading"));
  wait_bytes("b");
  const json listed = list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["state"], "paused");
  const std::uint64_t paused_at = listed[0]["downloaded"];
  EXPECT_EQ(paused_at, fs::file_size(models_ / "a.gguf.part"));  // the synced count
  EXPECT_EQ(saved()[0].bytes_downloaded, paused_at);
  EXPECT_EQ(listed[1]["downloaded"], 0);

  // cancel_install takes the running b, not the paused a; b's part file goes once its run stopped.
  ASSERT_EQ(ok("cancel_install"), nullptr);
  wait_idle();
  EXPECT_EQ(state_of("b"), "");
  EXPECT_FALSE(fs::exists(models_ / "b.gguf.part"));
  // The list file drops b once its stopped run has been written out, after the queue went idle.
  EXPECT_TRUE(quorva::testing::eventually([&] { return saved().size() == 1u; }, 10s, 5ms));

  // Resume: queued at its count, still saved there (its bytes are on disk until its run has them), and it
  // runs to the end from there; then nothing is saved.
  ASSERT_EQ(ok("resume_install", {{"installId", "a"}}), nullptr);
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].bytes_downloaded, paused_at);
  for (int i = 0; i < 3000 && state_of("a") != ""; ++i) std::this_thread::sleep_for(5ms);
  wait_idle();
  // The run's end writes the file after the queue turned idle: wait for that write.
  EXPECT_TRUE(quorva::testing::eventually([&] { return !fs::exists(state_file_); }, 10s, 5ms));
  EXPECT_EQ(quorva::downloads::testing::read_file(models_ / "a.gguf"), pattern(3 << 20));
  EXPECT_EQ(host_.storage_ranges().back(), "bytes=" + std::to_string(paused_at) + "-");

  const auto events = window_events();
  EXPECT_NE(std::find(events.begin(), events.end(), R"(model_install:failed {"id":"b","reason":"cancelled"})"),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), R"(model_install:done "a")"), events.end());
}

TEST_F(InstallQueue, ASecondCancelTakesThePausedEntryEvenBeforeTheFirstRunStopped) {
  add("p");
  wait_bytes("p");
  ASSERT_EQ(ok("pause_install"), nullptr);
  ASSERT_TRUE(wait_state("p", "paused"));
  wait_idle();
  add("r");
  wait_bytes("r");
  ASSERT_EQ(ok("cancel_install"), nullptr);  // r
  ASSERT_EQ(ok("cancel_install"), nullptr);  // p: nothing runs any more as far as the queue knows
  wait_idle();
  EXPECT_EQ(list(), json::array());
  EXPECT_FALSE(fs::exists(models_ / "p.gguf.part"));
  EXPECT_FALSE(fs::exists(models_ / "r.gguf.part"));
  EXPECT_FALSE(fs::exists(state_file_));
}

TEST_F(InstallQueue, CancellingAQueuedEntrySendsNoEventAndResumingALiveOneChangesNothing) {
  add("run");
  add("wait");
  wait_bytes("run");
  ASSERT_EQ(ok("resume_install", {{"installId", "run"}}), nullptr);
  ASSERT_EQ(ok("resume_install", {{"installId", "wait"}}), nullptr);
  EXPECT_EQ(state_of("run"), "downloading");
  EXPECT_EQ(state_of("wait"), "queued");

  const auto before = app_->events().size();
  ASSERT_EQ(ok("cancel_install_by_id", {{"installId", "wait"}}), nullptr);
  EXPECT_EQ(state_of("wait"), "");
  for (std::size_t i = before; i < app_->events().size(); ++i)
    EXPECT_EQ(app_->events()[i].payload.find("\"wait\""), std::string::npos);
  // The list file holds the running entry alone.
  const auto listed = saved();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "run");

  ASSERT_EQ(ok("cancel_install_by_id", {{"installId", "run"}}), nullptr);
  wait_idle();
  EXPECT_EQ(list(), json::array());
}

}  // namespace
}  // namespace quorva::testing
