#include "downloads/queue.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace quorva::downloads::testing {
namespace {

using namespace std::chrono_literals;
using quorva::testing::FakeReleaseHost;
using quorva::testing::TempDir;
using queue::SlotStatus;
using Kind = SlotStatus::Kind;
using types::JobState;

struct QueueFixture : ::testing::Test {
  runtime::IoRuntime rt{2};
  TempDir dir;
  fs::path state_file = dir.path() / "config" / "Quorva" / "downloads-state.json";
  queue::QueueHandle q = make_queue();
  // Held by the callbacks too: a download's last event may come from its own thread while the test ends.
  struct Recorded {
    std::mutex mutex;
    std::map<std::string, std::vector<JobState>> states;
  };
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();

  queue::QueueHandle make_queue() {
    auto h = std::make_shared<runtime::AsyncMutex<queue::GlobalDownloadQueue>>();
    h->lock_blocking()->state_file = [path = state_file] { return std::optional<fs::path>(path); };
    return h;
  }

  template <class T>
  T on_rt(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  }

  types::JobEventCallback recorder(std::string id) {
    return [recorded = recorded, id](types::JobEvent e) {
      if (auto* s = std::get_if<types::event::State>(&e)) {
        std::lock_guard lock(recorded->mutex);
        recorded->states[id].push_back(s->state);
      }
    };
  }
  std::vector<JobState> states_of(const std::string& id) {
    std::lock_guard lock(recorded->mutex);
    return recorded->states[id];
  }

  // The ends (Completed, Failed, Paused) a row's callback hears, in order.
  struct Ends {
    std::mutex mutex;
    std::vector<types::event::State> seen;
    types::JobEventCallback callback() {
      return [this](types::JobEvent e) {
        if (auto* s = std::get_if<types::event::State>(&e);
            s && (s->state == JobState::Failed || s->state == JobState::Paused || s->state == JobState::Completed)) {
          std::lock_guard lock(mutex);
          seen.push_back(*s);
        }
      };
    }
    std::vector<types::event::State> heard() {
      std::lock_guard lock(mutex);
      return seen;
    }
  };

  std::shared_ptr<TestJob> job_for(const FakeReleaseHost& host, const std::string& name) {
    auto j = std::make_shared<TestJob>();
    j->id_text = name;
    j->source = host.base_url() + "/" + name;
    j->target = dir.path() / "models" / (name + ".gguf");
    j->extension = "gguf.part";
    return j;
  }

  // The state file's entries once `ok` holds for them (polled: the file is written after the queue changes).
  std::vector<persistence::PausedEntry> saved_when(
      const std::function<bool(const std::vector<persistence::PausedEntry>&)>& ok) {
    std::vector<persistence::PausedEntry> saved;
    const auto deadline = quorva::testing::deadline_in(30s);
    do {
      saved = on_rt(persistence::load_from(state_file));
      if (ok(saved)) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return saved;
  }
  bool idle(queue::QueueHandle handle) {
    return !on_rt([](queue::QueueHandle h) -> boost::asio::awaitable<bool> { co_return (co_await h->lock())->running; }(handle));
  }

  std::optional<SlotStatus> status_of(queue::QueueHandle handle, const std::string& id) {
    for (auto& [i, s] : on_rt(queue::snapshot(handle)))
      if (i == id) return s;
    return std::nullopt;
  }
  // Waits until `id` has `kind` (or is gone, for std::nullopt).
  bool wait_for(queue::QueueHandle handle, const std::string& id, std::optional<Kind> kind) {
    for (const auto deadline = quorva::testing::deadline_in(30s); std::chrono::steady_clock::now() < deadline;) {
      auto s = status_of(handle, id);
      if ((!kind && !s) || (kind && s && s->kind == *kind)) {
        if (kind && (*kind == Kind::Paused || *kind == Kind::Installed)) {
          // The run's end (state file, next start) follows its status; wait until it is idle.
          if (!on_rt([](queue::QueueHandle h) -> boost::asio::awaitable<bool> {
                auto g = co_await h->lock();
                co_return g->running;
              }(handle)))
            return true;
        } else {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(QueueFixture, ItemsRunOneAfterTheOtherInOrder) {
  FakeReleaseHost host;
  const std::string a = pattern(600'000, 1), b = pattern(300'000, 2);
  host.add_asset("/a", {.body = a, .drip = 1ms, .drip_bytes = 64 * 1024});
  host.add_asset("/b", {b});
  EXPECT_TRUE(on_rt(queue::enqueue(q, "a", job_for(host, "a"), recorder("a"))).added());
  EXPECT_TRUE(on_rt(queue::enqueue(q, "b", job_for(host, "b"), recorder("b"))).added());
  EXPECT_EQ(status_of(q, "b")->kind, Kind::Queued);
  ASSERT_TRUE(wait_for(q, "b", std::nullopt));
  EXPECT_EQ(read_file(dir.path() / "models" / "a.gguf"), a);
  EXPECT_EQ(read_file(dir.path() / "models" / "b.gguf"), b);
  EXPECT_EQ(states_of("a").back(), JobState::Completed);
  EXPECT_EQ(states_of("b").front(), JobState::Started);
  EXPECT_EQ(host.download_requests(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(fs::exists(state_file));
}

TEST_F(QueueFixture, PauseThenResumeAcrossARestart) {
  FakeReleaseHost host;
  const std::string body = pattern(3 << 20, 5);
  host.add_asset("/m", {.body = body, .drip = 2ms, .drip_bytes = 64 * 1024});
  auto job = job_for(host, "m");
  // Checked against its digest, which the state file keeps for the resume after the restart.
  job->digest = sha256_hex(body);
  job->settings.check_when_known = true;
  ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "m", job, recorder("m"), "org/repo:m.gguf", "gguf")).added());
  const fs::path part = dir.path() / "models" / "m.gguf.part";
  // Bounded: a run that never writes fails here instead of hanging the suite.
  ASSERT_TRUE(quorva::testing::eventually([&] { return fs::exists(part) && fs::file_size(part) > 0; }, 10s, 2ms));
  EXPECT_EQ(on_rt(queue::pause_running(q)), std::optional<std::string>("m"));
  ASSERT_TRUE(wait_for(q, "m", Kind::Paused));
  const std::uint64_t paused = status_of(q, "m")->paused_bytes;
  EXPECT_GT(paused, 0u);
  EXPECT_EQ(fs::file_size(part), paused);  // the synced count, not the counter's
  EXPECT_TRUE(read_file(part) == body.substr(0, paused));
  EXPECT_THAT(states_of("m"), ::testing::ElementsAre(JobState::Started, JobState::Downloading, JobState::Paused));
  // The state file is written just after the run goes idle (before that it holds the run's start).
  const auto saved = saved_when(
      [&](const std::vector<persistence::PausedEntry>& e) { return e.size() == 1 && e[0].bytes_downloaded == paused; });
  ASSERT_EQ(saved.size(), 1u);
  const std::string sum = sha256_hex(body);
  EXPECT_EQ(saved[0], (persistence::PausedEntry{"m", "org/repo:m.gguf", paused, "gguf", body.size(), sum}));

  // A fresh queue, as after a restart, fed from the state file.
  auto restarted = make_queue();
  for (const auto& e : saved)
    ASSERT_TRUE(on_rt(queue::enqueue_paused(restarted, e.id, job, recorder("m2"), e.model_ref, e.kind,
                                            e.bytes_downloaded, e.total_bytes.value_or(0)))
                    .added());
  EXPECT_EQ(status_of(restarted, "m"), SlotStatus::paused(paused, body.size()));
  on_rt(queue::resume(restarted, "m"));
  ASSERT_TRUE(wait_for(restarted, "m", std::nullopt));
  EXPECT_EQ(sha256_hex(read_file(job->target)), sha256_hex(body));
  EXPECT_EQ(host.storage_ranges().back(), "bytes=" + std::to_string(paused) + "-");
  EXPECT_TRUE(quorva::testing::eventually([&] { return !fs::exists(state_file); }, 30s));
  EXPECT_FALSE(fs::exists(state_file));
}

// A pause that came after the last byte keeps the whole file as its part file: its resume asks for nothing
// and goes on to the check and the rename, and an altered file still fails its check.
TEST_F(QueueFixture, APausedEntryThatHoldsTheWholeFileIsCheckedAndInstalledAtItsResume) {
  FakeReleaseHost host;
  const std::string body = pattern(1 << 20, 9);
  for (const bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "altered" : "intact");
    const std::string name = altered ? "altered" : "intact";
    host.add_asset("/" + name, {body});
    auto job = job_for(host, name);
    job->digest = sha256_hex(body);
    job->settings.check_when_known = true;
    std::string kept = body;
    if (altered) kept[1000] ^= 0x5a;
    fs::create_directories(job->target.parent_path());
    write_file(dir.path() / "models" / (name + ".gguf.part"), kept);
    ASSERT_TRUE(on_rt(queue::enqueue_paused(q, name, job, recorder(name), "org/repo:" + name + ".gguf", "gguf",
                                            body.size(), body.size()))
                    .added());
    on_rt(queue::resume(q, name));
    ASSERT_TRUE(wait_for(q, name, std::nullopt));
    EXPECT_TRUE(host.download_requests().empty());
    EXPECT_EQ(states_of(name).back(), altered ? JobState::Failed : JobState::Completed);
    EXPECT_EQ(fs::exists(job->target), !altered);
    if (!altered) {
      EXPECT_TRUE(read_file(job->target) == body);
    }
  }
}

// Without a digest of its own, a job whose file the answer names (the hub's linked digest) asks once from the
// part file's end: the answer, 416 without a body, still names the digest that the whole part file is held to.
TEST_F(QueueFixture, AWholePartFileWhoseDigestTheAnswerNamesIsAskedForNoBody) {
  quorva::testing::FakeHub hub;
  const std::string body = pattern(256 * 1024, 10);
  hub.add_repo("o/r", {{"intact.gguf", body}, {"altered.gguf", body}});
  for (const std::string name : {"intact", "altered"}) {
    SCOPED_TRACE(name);
    auto job = std::make_shared<TestJob>();
    job->id_text = name;
    job->source = hub.origin(quorva::testing::FakeHub::Host::hub) +
                  quorva::testing::FakeHub::resolve_path("o/r", name + ".gguf");
    job->target = dir.path() / "models" / (name + ".gguf");
    job->extension = "gguf.part";
    job->settings.check_when_known = true;
    job->settings.linked_facts = true;
    std::string kept = body;
    if (name == "altered") kept[1000] ^= 0x5a;
    fs::create_directories(job->target.parent_path());
    write_file(dir.path() / "models" / (name + ".gguf.part"), kept);
    ASSERT_TRUE(on_rt(queue::enqueue_paused(q, name, job, recorder(name), "o/r:" + name + ".gguf", "gguf",
                                            body.size(), body.size()))
                    .added());
    on_rt(queue::resume(q, name));
    ASSERT_TRUE(wait_for(q, name, std::nullopt));
    EXPECT_EQ(hub.cdn().storage_ranges().back(), "bytes=" + std::to_string(body.size()) + "-");
    EXPECT_EQ(states_of(name).back(), name == "altered" ? JobState::Failed : JobState::Completed);
    EXPECT_EQ(fs::exists(job->target), name == "intact");
  }
}

// The list file at each step of a run, as a kill there would leave it with the part file and the target:
// before the part file exists its entry stands at 0; at a checkpoint, at bytes that are on disk; once the
// body has ended, before its check, at the whole file; after the rename still, until the run has ended. A
// start from each goes on from there: from the part file's end with a range request, and from the whole part
// file with its check and rename and no request at all.
TEST_F(QueueFixture, ARunIsListedFromBeforeItsPartFileUntilItsFileIsInPlace) {
  FakeReleaseHost host;
  const std::string body = pattern(3 << 20, 21);
  const std::string digest = sha256_hex(body);
  host.add_asset("/k", {.body = body, .drip = 2ms, .drip_bytes = 64 * 1024});
  q->lock_blocking()->checkpoints = {std::chrono::hours(1), 256 * 1024};
  auto job = job_for(host, "k");
  job->digest = digest;
  job->settings.check_when_known = true;
  const fs::path part = dir.path() / "models" / "k.gguf.part";

  struct Kill {
    std::vector<persistence::PausedEntry> listed;
    std::optional<std::string> part;
    std::optional<std::string> target;
  };
  std::map<std::string, Kill> kills;
  std::mutex kills_mutex;
  const auto kill_at = [&](const std::string& step) {
    Kill k;
    k.listed = persistence::salvage_text(read_file(state_file)).entries;
    if (fs::exists(part)) k.part = read_file(part);
    if (fs::exists(job->target)) k.target = read_file(job->target);
    std::lock_guard lock(kills_mutex);
    kills.emplace(step, std::move(k));
  };
  job->on_pre_flight = [&] { kill_at("start"); };
  job->on_verify = [&](const fs::path&) { kill_at("check"); };
  job->on_finalize = [&](const fs::path&) { kill_at("renamed"); };
  // Past a few checkpoints, the body waits until one of them is in the list file.
  std::atomic<bool> checkpoint_taken{false};
  auto events = [&](types::JobEvent e) {
    const auto* p = std::get_if<types::event::Progress>(&e);
    if (p == nullptr || p->stage != "downloading" || p->downloaded < (1 << 20) || checkpoint_taken.exchange(true))
      return;
    EXPECT_TRUE(quorva::testing::eventually(
        [&] {
          const auto listed = persistence::salvage_text(read_file(state_file)).entries;
          return listed.size() == 1 && listed[0].bytes_downloaded > 0;
        },
        30s));
    kill_at("checkpoint");
  };
  ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "k", job, events, "org/repo:k.gguf", "gguf")).added());
  ASSERT_TRUE(wait_for(q, "k", std::nullopt));
  // Its entry leaves the list file once the run has ended.
  EXPECT_TRUE(saved_when([](const auto& e) { return e.empty(); }).empty());
  EXPECT_TRUE(quorva::testing::eventually([&] { return !fs::exists(state_file); }, 30s));
  ASSERT_TRUE(read_file(job->target) == body);
  ASSERT_EQ(kills.size(), 4u);

  const auto entry_at = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
    return persistence::PausedEntry{"k", "org/repo:k.gguf", bytes, "gguf", total, digest};
  };
  EXPECT_EQ(kills["start"].listed, std::vector{entry_at(0, std::nullopt)});
  EXPECT_EQ(kills["start"].part, std::nullopt);
  const Kill& checkpoint = kills["checkpoint"];
  ASSERT_EQ(checkpoint.listed.size(), 1u);
  const std::uint64_t safe = checkpoint.listed[0].bytes_downloaded;
  EXPECT_LT(safe, body.size());
  EXPECT_EQ(checkpoint.listed[0], entry_at(safe, body.size()));
  ASSERT_TRUE(checkpoint.part && checkpoint.part->size() >= safe);
  EXPECT_TRUE(checkpoint.part->substr(0, safe) == body.substr(0, safe));
  EXPECT_EQ(kills["check"].listed, std::vector{entry_at(body.size(), body.size())});
  EXPECT_TRUE(kills["check"].part == body);
  EXPECT_EQ(kills["check"].target, std::nullopt);
  EXPECT_EQ(kills["renamed"].listed, std::vector{entry_at(body.size(), body.size())});
  EXPECT_EQ(kills["renamed"].part, std::nullopt);
  EXPECT_TRUE(kills["renamed"].target == body);

  // Started again from what each kill left with a part file, as the start's restore queues it.
  for (const std::string step : {"checkpoint", "check"}) {
    SCOPED_TRACE(step);
    const Kill& k = kills[step];
    fs::remove(job->target);
    write_file(part, *k.part);
    const std::size_t asked = host.download_requests().size();
    auto again = job_for(host, "k");
    again->digest = digest;
    again->settings.check_when_known = true;
    auto restarted = make_queue();
    const auto& e = k.listed.at(0);
    ASSERT_TRUE(on_rt(queue::enqueue_paused(restarted, e.id, again, recorder(step), e.model_ref, e.kind,
                                            e.bytes_downloaded, e.total_bytes.value_or(0)))
                    .added());
    on_rt(queue::resume(restarted, e.id));
    ASSERT_TRUE(wait_for(restarted, e.id, std::nullopt));
    EXPECT_EQ(states_of(step).back(), JobState::Completed);
    EXPECT_TRUE(read_file(job->target) == body);
    // A part file that holds the whole file (the body may have ended before the kill's look) is finished from
    // disk, whatever checkpoint its entry names; one that holds bytes past its checkpoint goes on from its end,
    // the digest checking them all.
    if (step == "check" || k.part == body) {
      EXPECT_EQ(host.download_requests().size(), asked);
    } else {
      EXPECT_GE(k.part->size(), safe);
      EXPECT_EQ(host.storage_ranges().back(), "bytes=" + std::to_string(k.part->size()) + "-");
    }
  }
}

TEST_F(QueueFixture, SignalsWhileTheRunIsStoppingOrAfterItsFetch) {
  FakeReleaseHost host;
  const std::string body = pattern(3 << 20, 8);
  host.add_asset("/r", {.body = body, .drip = 2ms, .drip_bytes = 64 * 1024});
  host.add_asset("/c", {.body = body, .drip = 2ms, .drip_bytes = 64 * 1024});
  host.add_asset("/v", {pattern(2000)});
  const auto wait_part = [&](const std::string& name) {
    const fs::path part = dir.path() / "models" / (name + ".gguf.part");
    while (!fs::exists(part) || fs::file_size(part) == 0) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
  };

  // Resumed before the stopped run ended: the next run starts from the synced count and completes the file.
  auto r = job_for(host, "r");
  ASSERT_TRUE(on_rt(queue::enqueue(q, "r", r, recorder("r"))).added());
  wait_part("r");
  ASSERT_TRUE(on_rt(queue::pause_running(q)));
  on_rt(queue::resume(q, "r"));
  ASSERT_TRUE(wait_for(q, "r", std::nullopt));
  EXPECT_EQ(sha256_hex(read_file(r->target)), sha256_hex(body));
  ASSERT_EQ(host.storage_ranges().size(), 2u);
  EXPECT_NE(host.storage_ranges()[1], "");

  // Cancelled while paused and its run still stopping: the part file is gone once the run has ended.
  auto c = job_for(host, "c");
  ASSERT_TRUE(on_rt(queue::enqueue(q, "c", c, recorder("c"))).added());
  wait_part("c");
  ASSERT_TRUE(on_rt(queue::pause_running(q)));
  on_rt(queue::cancel(q, "c"));
  ASSERT_TRUE(wait_for(q, "c", std::nullopt));
  ASSERT_TRUE(quorva::testing::eventually([&] { return idle(q); }, 30s));
  EXPECT_FALSE(fs::exists(dir.path() / "models" / "c.gguf.part"));
  EXPECT_FALSE(fs::exists(c->target));
  EXPECT_EQ(states_of("c").back(), JobState::Cancelled);

  // A pause that comes after the fetch returned: the install completes.
  auto v = job_for(host, "v");
  std::promise<void> in_verify, paused;
  auto paused_done = paused.get_future().share();
  v->on_verify = [&](const fs::path&) {
    in_verify.set_value();
    paused_done.wait();
  };
  ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "v", v, recorder("v"), "ref", "gguf")).added());
  in_verify.get_future().wait();
  EXPECT_EQ(on_rt(queue::pause_running(q)), std::optional<std::string>("v"));
  paused.set_value();
  ASSERT_TRUE(wait_for(q, "v", std::nullopt));
  EXPECT_EQ(read_file(v->target), pattern(2000));
  EXPECT_EQ(states_of("v").back(), JobState::Completed);
  // The state file is rewritten after the entry has left the list.
  EXPECT_TRUE(quorva::testing::eventually([&] { return !fs::exists(state_file); }, 30s));
}

TEST_F(QueueFixture, CancelInEachStatus) {
  FakeReleaseHost host;
  const std::string body = pattern(3 << 20, 6);
  host.add_asset("/run", {.body = body, .drip = 2ms, .drip_bytes = 64 * 1024});
  host.add_asset("/wait", {pattern(1000)});
  auto run = job_for(host, "run");
  ASSERT_TRUE(on_rt(queue::enqueue(q, "run", run, recorder("run"))).added());
  ASSERT_TRUE(on_rt(queue::enqueue(q, "wait", job_for(host, "wait"), recorder("wait"))).added());
  // A paused slot restored from an earlier session, with its part file.
  auto old = job_for(host, "old");
  fs::create_directories(old->target.parent_path());
  write_file(dir.path() / "models" / "old.gguf.part", "12345");
  ASSERT_TRUE(on_rt(queue::enqueue_paused(q, "old", old, recorder("old"), "ref", "gguf", 5)).added());

  // Unknown ids and wrong statuses change nothing and write nothing.
  on_rt(queue::cancel(q, "nobody"));
  on_rt(queue::resume(q, "wait"));
  EXPECT_FALSE(fs::exists(state_file));

  on_rt(queue::cancel(q, "wait"));  // Queued: removed, no event
  EXPECT_FALSE(status_of(q, "wait"));
  EXPECT_TRUE(states_of("wait").empty());

  on_rt(queue::cancel(q, "old"));  // Paused: event, part file gone
  EXPECT_EQ(states_of("old"), std::vector<JobState>{JobState::Cancelled});
  EXPECT_FALSE(fs::exists(dir.path() / "models" / "old.gguf.part"));

  const fs::path part = dir.path() / "models" / "run.gguf.part";
  while (!fs::exists(part)) std::this_thread::sleep_for(2ms);
  on_rt(queue::cancel(q, "run"));  // Downloading: the run's end confirms it
  ASSERT_TRUE(wait_for(q, "run", std::nullopt));
  EXPECT_TRUE(quorva::testing::eventually([&] { const auto seen = states_of("run"); return !seen.empty() && seen.back() == JobState::Cancelled; }, 30s));
  EXPECT_EQ(states_of("run").back(), JobState::Cancelled);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(run->target));
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_EQ(on_rt(queue::pause_running(q)), std::nullopt);
  EXPECT_EQ(on_rt(queue::cancel_running(q)), std::nullopt);
}

TEST_F(QueueFixture, AResumedSlotKeepsItsPlaceAndItsCancelDeletesThePartFile) {
  FakeReleaseHost host;
  host.add_asset("/a", {.body = pattern(3 << 20, 3), .drip = 2ms, .drip_bytes = 64 * 1024});
  host.add_asset("/l", {pattern(1000)});
  ASSERT_TRUE(on_rt(queue::enqueue(q, "a", job_for(host, "a"), recorder("a"))).added());
  auto p = job_for(host, "p");
  fs::create_directories(p->target.parent_path());
  const fs::path p_part = dir.path() / "models" / "p.gguf.part";
  write_file(p_part, "12345");
  ASSERT_TRUE(on_rt(queue::enqueue_paused(q, "p", p, recorder("p"), "ref", "gguf", 5)).added());
  ASSERT_TRUE(on_rt(queue::enqueue(q, "l", job_for(host, "l"), recorder("l"))).added());

  on_rt(queue::resume(q, "p"));
  std::vector<std::string> order;
  for (const auto& [id, status] : on_rt(queue::snapshot(q))) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "p", "l"}));
  EXPECT_EQ(status_of(q, "p")->kind, Kind::Queued);
  EXPECT_EQ(status_of(q, "l")->kind, Kind::Queued);

  // Queued again but holding bytes from its paused run: cancelling it must not leave them on disk for good.
  on_rt(queue::cancel(q, "p"));
  EXPECT_FALSE(status_of(q, "p"));
  EXPECT_TRUE(quorva::testing::eventually([&] { return !fs::exists(p_part); }, 30s));
  EXPECT_FALSE(fs::exists(p_part));
  EXPECT_FALSE(fs::exists(state_file));

  on_rt(queue::cancel(q, "a"));
  ASSERT_TRUE(wait_for(q, "l", std::nullopt));
  EXPECT_EQ(read_file(dir.path() / "models" / "l.gguf"), pattern(1000));
}

// An install through another door follows the live row of its file: from when it joins until the row
// pauses (it then stops following; a later run is the window's) or ends. A row of the same id that fetches
// another address is not its file.
TEST_F(QueueFixture, AnotherDoorFollowsALiveRowFromWhenItJoinsUntilItPausesOrEnds) {
  FakeReleaseHost host;
  const std::string body = pattern(3 << 20, 21);
  host.add_asset("/run", {.body = body, .drip = 2ms, .drip_bytes = 64 * 1024});
  host.add_asset("/wait", {pattern(70'000, 22)});
  auto run = job_for(host, "run");
  auto wait = job_for(host, "wait");
  ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "run", run, recorder("run"), "org/repo:run", "gguf")).added());
  ASSERT_TRUE(on_rt(queue::enqueue(q, "wait", wait, recorder("wait"))).added());

  struct Heard {
    std::mutex mutex;
    std::vector<JobState> states;
    std::size_t progress = 0;
  };
  const auto follower = [](std::shared_ptr<Heard> heard) -> types::JobEventCallback {
    return [heard](types::JobEvent e) {
      std::lock_guard lock(heard->mutex);
      if (const auto* s = std::get_if<types::event::State>(&e)) heard->states.push_back(s->state);
      if (std::holds_alternative<types::event::Progress>(e)) ++heard->progress;
    };
  };
  const auto states = [](const std::shared_ptr<Heard>& heard) {
    std::lock_guard lock(heard->mutex);
    return heard->states;
  };

  EXPECT_FALSE(on_rt(queue::find_live(q, "nobody")));
  EXPECT_FALSE(on_rt(queue::find_live(q, "wait", std::string("http://127.0.0.1:1/elsewhere"))));
  auto waiting = std::make_shared<Heard>();
  const auto found = on_rt(queue::find_live(q, "wait", std::string(wait->url()), follower(waiting)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status.kind, Kind::Queued);

  const fs::path part = dir.path() / "models" / "run.gguf.part";
  ASSERT_TRUE(quorva::testing::eventually([&] { return fs::exists(part); }, 30s));
  auto running = std::make_shared<Heard>();
  ASSERT_TRUE(on_rt(queue::find_live(q, "run", std::nullopt, follower(running))));
  ASSERT_TRUE(on_rt(queue::pause_running(q)));
  ASSERT_TRUE(wait_for(q, "run", Kind::Paused));
  // Told of the pause, and no more: the window's Resume below runs the row without it.
  EXPECT_EQ(states(running), std::vector<JobState>{JobState::Paused});

  // Done, and kept behind the paused row until that one ends.
  ASSERT_TRUE(wait_for(q, "wait", Kind::Installed));
  EXPECT_TRUE(quorva::testing::eventually([&] { const auto s = states(waiting); return !s.empty() && s.back() == JobState::Completed; }, 30s));
  EXPECT_EQ(states(waiting).front(), JobState::Started) << "a follower of a waiting row hears its whole run";
  EXPECT_EQ(states(waiting), states_of("wait"));

  auto resumed = std::make_shared<Heard>();
  const auto paused = on_rt(queue::find_live(q, "run", std::nullopt, follower(resumed)));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status.kind, Kind::Paused);
  on_rt(queue::resume(q, "run"));
  ASSERT_TRUE(wait_for(q, "run", std::nullopt));
  EXPECT_TRUE(quorva::testing::eventually([&] { const auto s = states(resumed); return !s.empty() && s.back() == JobState::Completed; }, 30s));
  EXPECT_GT(resumed->progress, 0u);
  EXPECT_EQ(states(running), std::vector<JobState>{JobState::Paused});
  EXPECT_EQ(read_file(run->target), body);
  // A finished row is no one's to follow.
  EXPECT_FALSE(on_rt(queue::find_live(q, "run")));
}

// The row's end reaches a follower that joins after the run has ended but before the row says so; a pause
// ends nothing.
TEST(QueueFollowers, AFollowerThatJoinsAfterTheEndHearsItAtOnce) {
  using types::event::State;
  for (const auto last : {JobState::Completed, JobState::Failed, JobState::Cancelled, JobState::Paused}) {
    SCOPED_TRACE(std::string(types::name(last)));
    queue::Followers followers;
    std::vector<JobState> early, late;
    int calls = 0;
    followers.add([&, n = 0](types::JobEvent e) mutable {
      early.push_back(std::get<State>(e).state);
      calls = ++n;
    });
    followers.tell(State{JobState::Downloading});
    followers.tell(State{last});
    followers.tell(State{JobState::Downloading});  // a later run's, after a Resume
    followers.add([&](types::JobEvent e) { late.push_back(std::get<State>(e).state); });
    EXPECT_EQ(early, (std::vector<JobState>{JobState::Downloading, last}));
    EXPECT_EQ(calls, 2) << "one follower, its state kept from one event to the next";
    if (last == JobState::Paused)
      EXPECT_TRUE(late.empty());
    else
      EXPECT_EQ(late, std::vector<JobState>{last});
  }
}

TEST_F(QueueFixture, DuplicatesTargetsAndFinishedSlots) {
  FakeReleaseHost host;
  host.add_asset("/x", {pattern(1000)});
  auto paused_job = job_for(host, "p");
  ASSERT_TRUE(on_rt(queue::enqueue_paused(q, "p", paused_job, recorder("p"), "ref", "gguf", 0)).added());
  auto again = on_rt(queue::enqueue(q, "p", job_for(host, "p2"), recorder("p2")));
  EXPECT_EQ(again.kind, queue::EnqueueResult::Kind::duplicate_id);
  EXPECT_EQ(again.existing_url, paused_job->source);
  auto same_target = job_for(host, "x");
  same_target->target = paused_job->target.parent_path() / "." / paused_job->target.filename();
  EXPECT_EQ(on_rt(queue::enqueue(q, "other", same_target, recorder("other"))).kind,
            queue::EnqueueResult::Kind::target_in_use);
  EXPECT_TRUE(on_rt(queue::target_in_use(q, paused_job->target)));
  EXPECT_FALSE(on_rt(queue::target_in_use(q, dir.path() / "elsewhere.gguf")));

  // A finished slot behind the paused front one stays listed, and a new enqueue of its id replaces it.
  ASSERT_TRUE(on_rt(queue::enqueue(q, "x", job_for(host, "x"), recorder("x"))).added());
  ASSERT_TRUE(wait_for(q, "x", Kind::Installed));
  EXPECT_EQ(on_rt(queue::snapshot(q)).size(), 2u);
  EXPECT_TRUE(on_rt(queue::enqueue(q, "x", job_for(host, "x"), recorder("x"))).added());
  const auto completed = [&] {
    const auto seen = states_of("x");
    return std::count(seen.begin(), seen.end(), JobState::Completed);
  };
  EXPECT_TRUE(quorva::testing::eventually([&] { return completed() >= 2; }, 30s));
  EXPECT_EQ(completed(), 2);

  const std::vector<std::pair<std::string, SlotStatus>> snap = {
      {"q", {Kind::Queued}},       {"d", {Kind::Downloading}}, {"p", SlotStatus::paused(77)},
      {"v", {Kind::Verifying}},    {"i", {Kind::Installed}},   {"f", {Kind::Failed}},
      {"c", {Kind::Cancelled}},
  };
  EXPECT_THAT(queue::list_entries(snap),
              ::testing::ElementsAre(queue::QueueListEntry{"q", "queued", 0, 0},
                                     queue::QueueListEntry{"d", "downloading", 0, 0},
                                     queue::QueueListEntry{"p", "paused", 77, 0},
                                     queue::QueueListEntry{"v", "verifying", 0, 0},
                                     queue::QueueListEntry{"i", "done", 0, 0}));
}

TEST_F(QueueFixture, ConcurrentPersistsLeaveTheLastList) {
  FakeReleaseHost host;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(on_rt(queue::enqueue_paused(q, fmt::format("p{}", i), job_for(host, fmt::format("p{}", i)), {},
                                            "ref", "gguf", static_cast<std::uint64_t>(i)))
                    .added());
  std::vector<std::future<void>> writes;
  for (int i = 0; i < 20; ++i) {
    writes.push_back(boost::asio::co_spawn(rt.executor(), queue::persist_snapshot(q), boost::asio::use_future));
    writes.push_back(boost::asio::co_spawn(rt.executor(), queue::cancel(q, fmt::format("p{}", i)),
                                           boost::asio::use_future));
  }
  for (auto& w : writes) w.get();
  EXPECT_FALSE(fs::exists(state_file));  // every paused slot is gone, so the last write deleted the file
}

// A running download with persistence data is in the state file at the count its fetch last synced: each
// checkpoint (by time or by bytes) rewrites it, a pause leaves it at the synced count, the end takes it out.
TEST_F(QueueFixture, CheckpointsWriteTheRunningDownloadAtItsSyncedCount) {
  enum class End { cancel, finish, pause };
  struct Case {
    const char* label;
    std::chrono::milliseconds every;
    std::uint64_t every_bytes;
    End end;
    std::uint64_t at_least;  // the first checkpoint's count is at least this
  } cases[] = {
      {"time elapsed", 150ms, std::uint64_t{1} << 40, End::cancel, 1},
      {"bytes crossed", std::chrono::hours(1), 512 * 1024, End::cancel, 512 * 1024},
      {"end", std::chrono::hours(1), 512 * 1024, End::finish, 512 * 1024},
      {"pause", std::chrono::hours(1), 512 * 1024, End::pause, 512 * 1024},
  };
  FakeReleaseHost host;
  const std::string body = pattern(6 << 20, 11);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "c" + std::to_string(++n);
    // A run to be paused or cancelled holds still after 4 MiB: its checkpoints are synced off the transfer,
    // and a body that kept coming could end before the first of them lands.
    FakeReleaseHost::Asset asset{.body = body, .drip = 5ms, .drip_bytes = 64 * 1024};
    if (c.end != End::finish) asset.stall_after = 4 << 20;
    host.add_asset("/" + name, asset);
    q->lock_blocking()->checkpoints = {c.every, c.every_bytes};
    auto job = job_for(host, name);
    const fs::path part = dir.path() / "models" / (name + ".gguf.part");
    ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, name, job, recorder(name), "org/repo:" + name, "gguf")).added());

    const auto first = saved_when([&](const auto& e) { return e.size() == 1 && e[0].bytes_downloaded > 0; });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, name);
    EXPECT_GE(first[0].bytes_downloaded, c.at_least);
    EXPECT_LT(first[0].bytes_downloaded, body.size());
    EXPECT_EQ(first[0].total_bytes, std::optional<std::uint64_t>(body.size()));
    // What the entry names is on disk, byte for byte.
    EXPECT_TRUE(read_file(part).substr(0, first[0].bytes_downloaded) == body.substr(0, first[0].bytes_downloaded));

    switch (c.end) {
      case End::cancel:
        on_rt(queue::cancel(q, name));
        ASSERT_TRUE(wait_for(q, name, std::nullopt));
        EXPECT_TRUE(saved_when([](const auto& e) { return e.empty(); }).empty());
        break;
      case End::finish:
        ASSERT_TRUE(wait_for(q, name, std::nullopt));
        EXPECT_TRUE(saved_when([](const auto& e) { return e.empty(); }).empty());
        EXPECT_TRUE(read_file(job->target) == body);
        break;
      case End::pause: {
        ASSERT_TRUE(on_rt(queue::pause_running(q)));
        ASSERT_TRUE(wait_for(q, name, Kind::Paused));
        const auto status = *status_of(q, name);
        EXPECT_EQ(status.total_bytes, body.size());
        const auto saved = saved_when([&](const auto& e) { return e.size() == 1 && e[0].bytes_downloaded == status.paused_bytes; });
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].bytes_downloaded, fs::file_size(part));
        EXPECT_EQ(queue::list_entries(on_rt(queue::snapshot(q))).front(),
                  (queue::QueueListEntry{name, "paused", status.paused_bytes, body.size()}));
        on_rt(queue::cancel(q, name));
        EXPECT_TRUE(saved_when([](const auto& e) { return e.empty(); }).empty());
        break;
      }
    }
    EXPECT_TRUE(quorva::testing::eventually([&] { return idle(q); }, 30s));
  }
}

// After a crash the part file may end anywhere relative to the count the state file names: pre-sized past
// it, exactly at it, or short of it (bytes that never reached the disk). Resuming the restored entry must
// give the source's bytes in every case.
TEST_F(QueueFixture, ARestoredEntryReconcilesItsPartFileWithItsCount) {
  struct Case {
    const char* label;
    std::int64_t part_minus_count;  // the part file's length less the saved count
    std::string range;              // the Range the resume sends
    bool restarted;
  } cases[] = {
      {"shorter", -4096, "", true},
      {"equal", 0, "bytes=1000000-", false},
      {"longer", 2 << 20, "bytes=1000000-", false},
  };
  const std::uint64_t count = 1'000'000;
  const std::string body = pattern(3 << 20, 12);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    const std::string name = "r" + std::to_string(++n);
    host.add_asset("/" + name, {body});
    auto job = job_for(host, name);
    fs::create_directories(job->target.parent_path());
    const fs::path part = dir.path() / "models" / (name + ".gguf.part");
    const auto length = static_cast<std::size_t>(static_cast<std::int64_t>(count) + c.part_minus_count);
    // Past the count a crashed pre-sized file holds zeros, not the source's bytes.
    std::string on_disk = body.substr(0, std::min<std::size_t>(length, count));
    on_disk.resize(length, '\0');
    write_file(part, on_disk);
    std::atomic<int> restarts{0};
    auto events = [&](types::JobEvent e) {
      if (std::holds_alternative<types::event::ResumedFromStart>(e)) ++restarts;
    };
    ASSERT_TRUE(on_rt(queue::enqueue_paused(q, name, job, events, "org/repo:" + name, "gguf", count, body.size())).added());
    on_rt(queue::resume(q, name));
    ASSERT_TRUE(wait_for(q, name, std::nullopt));
    EXPECT_TRUE(quorva::testing::eventually([&] { return idle(q); }, 30s));
    EXPECT_EQ(host.storage_ranges(), std::vector<std::string>{c.range});
    EXPECT_EQ(restarts.load(), c.restarted ? 1 : 0);
    EXPECT_EQ(sha256_hex(read_file(job->target)), sha256_hex(body));
  }
}

// A failure that may pass (the connection cut mid-body) pauses an item that survives a restart at its
// synced count with its part file and names the class; Resume is the retry. Other failures, and items
// without persistence data, fail as they always did and lose the part file.
TEST_F(QueueFixture, TransientFailuresPauseAndOthersFail) {
  struct Case {
    const char* label;
    bool persisted;
    bool not_found;  // the source answers 404 instead of cutting the body
    bool paused;
    types::FailureClass cls;
  } cases[] = {
      {"cut body, persisted", true, false, true, types::FailureClass::ConnectionLost},
      {"cut body, not persisted", false, false, false, types::FailureClass::ConnectionLost},
      {"not found", true, true, false, types::FailureClass::NotAvailable},
  };
  const std::string body = pattern(4 << 20, 13);
  const std::size_t cut = 1'500'000;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    const std::string name = "t" + std::to_string(++n);
    if (c.not_found)
      host.set_answer("/" + name, 404, "{}");
    else
      host.add_asset("/" + name, {.body = body, .cut_after = cut});
    auto job = job_for(host, name);
    const fs::path part = dir.path() / "models" / (name + ".gguf.part");
    Ends ends;
    const auto events = ends.callback();
    quorva::testing::LogCapture logs;
    if (c.persisted)
      ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, name, job, events, "org/repo:" + name, "gguf")).added());
    else
      ASSERT_TRUE(on_rt(queue::enqueue(q, name, job, events)).added());
    ASSERT_TRUE(wait_for(q, name, c.paused ? std::optional<Kind>(Kind::Paused) : std::optional<Kind>()));
    EXPECT_TRUE(quorva::testing::eventually([&] { return idle(q); }, 30s));
    // The entry's state can show before its event has reached the callback.
    ASSERT_TRUE(quorva::testing::eventually([&] { return !ends.heard().empty(); }, 30s));
    const std::vector<types::event::State> seen = ends.heard();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].failure);
    EXPECT_EQ(seen[0].failure->cls, c.cls);
    const auto line = c.paused ? "download queue: item paused after a failure" : "download queue: item failed";
    ASSERT_EQ(logs.count(line), 1u);
    EXPECT_EQ(quorva::testing::LogCapture::field(logs.with_message(line)[0], "class"), std::string(types::name(c.cls)));
    if (!c.paused) {
      EXPECT_EQ(seen[0].state, JobState::Failed);
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    EXPECT_EQ(seen[0].state, JobState::Paused);
    const auto kept = seen[0].failure->kept_bytes;
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, cut);
    EXPECT_EQ(status_of(q, name), SlotStatus::paused(kept, body.size()));
    EXPECT_TRUE(read_file(part).substr(0, kept) == body.substr(0, kept));
    const auto saved = saved_when([&](const auto& e) { return e.size() == 1 && e[0].bytes_downloaded == kept; });
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].total_bytes, std::optional<std::uint64_t>(body.size()));

    host.add_asset("/" + name, {body});
    on_rt(queue::resume(q, name));
    ASSERT_TRUE(wait_for(q, name, std::nullopt));
    EXPECT_EQ(host.storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(sha256_hex(read_file(job->target)), sha256_hex(body));
    EXPECT_TRUE(saved_when([](const auto& e) { return e.empty(); }).empty());
  }
}

// The whole file downloaded and checked, but not movable onto its target (a folder of the user's stands in
// its place): a row that can wait for its Resume pauses at the whole file with the failure, keeps the part
// file (and its entry, when persisted, as the program writes it), and once the obstacle is gone its Resume,
// in this session or after a restart, checks and installs the part file without asking for a byte. A row
// that cannot wait fails as before, and so does one whose part file went missing before the rename.
TEST_F(QueueFixture, AFileThatCannotBeMovedInPlaceWaitsWholeForItsResume) {
  enum class Door { persisted, pausable, plain };
  struct Case {
    const char* label;
    Door door;
    bool part_taken;  // the part file is gone before the rename (an antivirus took it)
    bool paused;
  } cases[] = {
      {"persisted", Door::persisted, false, true},
      {"pausable", Door::pausable, false, true},
      {"neither", Door::plain, false, false},
      {"persisted, part file taken", Door::persisted, true, false},
  };
  FakeReleaseHost host;
  const std::string body = pattern(300 * 1024, 24);
  const std::string digest = sha256_hex(body);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "w" + std::to_string(++n);
    host.add_asset("/" + name, {body});
    auto job = job_for(host, name);
    job->digest = digest;
    job->settings.check_when_known = true;
    const fs::path part = dir.path() / "models" / (name + ".gguf.part");
    fs::create_directories(job->target / "the user's");
    if (c.part_taken) job->on_verify = [](const fs::path& p) { fs::remove(p); };
    Ends ends;
    const auto events = ends.callback();
    const auto heard = [&] { return ends.heard(); };
    const std::string ref = "org/repo:" + name + ".gguf";
    if (c.door == Door::persisted)
      ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, name, job, events, ref, "gguf")).added());
    else
      ASSERT_TRUE(on_rt(queue::enqueue(q, name, job, events, c.door == Door::pausable)).added());
    ASSERT_TRUE(wait_for(q, name, c.paused ? std::optional<Kind>(Kind::Paused) : std::optional<Kind>()));
    EXPECT_TRUE(quorva::testing::eventually([&] { return idle(q) && !heard().empty(); }, 30s));
    ASSERT_EQ(heard().size(), 1u);
    const types::event::State end = heard()[0];
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->cls, types::FailureClass::Other);
    if (!c.paused) {
      EXPECT_EQ(end.state, JobState::Failed);
      EXPECT_TRUE(saved_when([](const auto& e) { return e.empty(); }).empty());
      fs::remove_all(job->target);
      fs::remove(part);
      continue;
    }
    EXPECT_EQ(end.state, JobState::Paused);
    EXPECT_EQ(end.failure->kept_bytes, body.size());
    EXPECT_EQ(status_of(q, name), SlotStatus::paused(body.size(), body.size()));
    EXPECT_TRUE(read_file(part) == body);
    EXPECT_TRUE(fs::is_directory(job->target / "the user's"));
    fs::remove_all(job->target);
    const std::size_t asked = host.download_requests().size();
    if (c.door == Door::persisted) {
      const persistence::PausedEntry listed{name, ref, body.size(), "gguf", body.size(), digest};
      const auto saved = saved_when([&](const auto& e) { return e == std::vector{listed}; });
      ASSERT_EQ(saved, std::vector{listed});
      // After a restart, from the entry as it was written.
      auto restarted = make_queue();
      ASSERT_TRUE(on_rt(queue::enqueue_paused(restarted, name, job, recorder(name), saved[0].model_ref, saved[0].kind,
                                              saved[0].bytes_downloaded, saved[0].total_bytes.value_or(0)))
                      .added());
      on_rt(queue::resume(restarted, name));
      ASSERT_TRUE(wait_for(restarted, name, std::nullopt));
      EXPECT_EQ(states_of(name).back(), JobState::Completed);
      // The queue before the restart lets its row go (it no longer has a part file).
      on_rt(queue::cancel(q, name));
    } else {
      EXPECT_FALSE(fs::exists(state_file));  // a row of this session alone
      on_rt(queue::resume(q, name));
      ASSERT_TRUE(wait_for(q, name, std::nullopt));
      EXPECT_EQ(heard().back().state, JobState::Completed);
    }
    EXPECT_EQ(host.download_requests().size(), asked);
    EXPECT_TRUE(read_file(job->target) == body);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(quorva::testing::eventually([&] { return !fs::exists(state_file); }, 30s));
  }
}

// Quitting pauses the running download and returns once the state file holds it at its synced count; no
// queued item starts after it.
TEST_F(QueueFixture, PauseForExitWritesTheRunningItemAndStartsNothingMore) {
  FakeReleaseHost host;
  const std::string body = pattern(6 << 20, 14);
  host.add_asset("/x", {.body = body, .drip = 5ms, .drip_bytes = 64 * 1024});
  host.add_asset("/y", {pattern(1000)});
  auto x = job_for(host, "x");
  ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "x", x, recorder("x"), "org/repo:x", "gguf")).added());
  ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "y", job_for(host, "y"), recorder("y"), "org/repo:y", "gguf")).added());
  const fs::path part = dir.path() / "models" / "x.gguf.part";
  while (!fs::exists(part) || fs::file_size(part) == 0) std::this_thread::sleep_for(2ms);

  on_rt(queue::pause_for_exit(q));
  const auto saved = on_rt(persistence::load_from(state_file));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "x");
  EXPECT_GT(saved[0].bytes_downloaded, 0u);
  EXPECT_EQ(saved[0].bytes_downloaded, status_of(q, "x")->paused_bytes);
  EXPECT_TRUE(read_file(part).substr(0, saved[0].bytes_downloaded) == body.substr(0, saved[0].bytes_downloaded));
  EXPECT_EQ(status_of(q, "y")->kind, Kind::Queued);
  EXPECT_EQ(host.download_requests(), std::vector<std::string>{"/x"});
}

// An item enqueued as pausable (an image or catalog install) pauses on a transient failure with its part file
// as a persisted one does, but is never written to the state file; quitting removes its part file, which no
// row after the next start could resume, and leaves a persisted item's.
TEST_F(QueueFixture, APausableItemPausesAfterACutAndQuittingRemovesItsPartFile) {
  FakeReleaseHost host;
  const std::string body = pattern(64 * 1024, 15);
  host.add_asset("/c", {.body = body, .cut_after = 5000});
  host.add_asset("/p", {.body = body, .cut_after = 7000});
  auto c = job_for(host, "c");
  c->extension = "download";
  ASSERT_TRUE(on_rt(queue::enqueue(q, "c", c, recorder("c"), true)).added());
  ASSERT_TRUE(wait_for(q, "c", Kind::Paused));
  const fs::path c_part = dir.path() / "models" / "c.download";
  const auto kept = status_of(q, "c")->paused_bytes;
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(fs::file_size(c_part), kept);
  EXPECT_EQ(states_of("c").back(), JobState::Paused);

  ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "p", job_for(host, "p"), recorder("p"), "org/repo:p", "gguf")).added());
  ASSERT_TRUE(wait_for(q, "p", Kind::Paused));
  const auto saved = saved_when([](const auto& e) { return e.size() == 1; });
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "p");

  on_rt(queue::pause_for_exit(q));
  EXPECT_FALSE(fs::exists(c_part));
  EXPECT_TRUE(fs::exists(dir.path() / "models" / "p.gguf.part"));
}

TEST(QueueStateFile, ReadingFixtures) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<persistence::PausedEntry> entries;
    std::string warning;
  } cases[] = {
      {"full", R"({"version":1,"paused":[{"id":"a","model_ref":"r","bytes_downloaded":5,"kind":"image"}]})",
       {{"a", "r", 5, "image"}}, ""},
      {"no version", R"({"paused":[{"id":"a","model_ref":"r","bytes_downloaded":5}]})", {{"a", "r", 5, "gguf"}}, ""},
      {"version 2", R"({"version":2,"paused":[]})", {}, "downloads-state.json unknown version; ignoring"},
      {"no bytes", R"({"paused":[{"id":"a","model_ref":"r"}]})", {}, "downloads-state.json malformed; ignoring"},
      {"duplicate key", R"({"version":1,"version":1,"paused":[]})", {}, "downloads-state.json malformed; ignoring"},
      {"wrong type", R"({"paused":[{"id":"a","model_ref":"r","bytes_downloaded":"5"}]})", {},
       "downloads-state.json malformed; ignoring"},
      {"array form", R"([1,[["a","r",9,"gguf"]]])", {{"a", "r", 9, "gguf"}}, ""},
      {"unknown keys", R"({"x":1,"paused":[{"id":"a","model_ref":"r","bytes_downloaded":1,"y":[]}]})",
       {{"a", "r", 1, "gguf"}}, ""},
      {"total", R"({"paused":[{"id":"a","model_ref":"r","bytes_downloaded":1,"total_bytes":90}]})",
       {{"a", "r", 1, "gguf", 90}}, ""},
      {"total of the wrong type", R"({"paused":[{"id":"a","model_ref":"r","bytes_downloaded":1,"total_bytes":"9"}]})",
       {}, "downloads-state.json malformed; ignoring"},
      {"digest", R"({"paused":[{"id":"a","model_ref":"r","bytes_downloaded":1,"sha256":"ab12"}]})",
       {{"a", "r", 1, "gguf", std::nullopt, "ab12"}}, ""},
      {"digest of the wrong type",
       R"({"paused":[{"id":"a","model_ref":"r","bytes_downloaded":1,"sha256":12}]})", {},
       "downloads-state.json malformed; ignoring"},
      {"garbage", "{not json", {}, "downloads-state.json malformed; ignoring"},
  };
  runtime::IoRuntime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir.path() / "s.json", c.text);
    quorva::testing::LogCapture logs;
    auto got = boost::asio::co_spawn(rt.executor(), persistence::load_from(dir.path() / "s.json"),
                                     boost::asio::use_future)
                   .get();
    EXPECT_EQ(got, c.entries);
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.has(c.warning));
    }
  }
  TempDir dir;
  auto none = boost::asio::co_spawn(rt.executor(), persistence::load_from(dir.path() / "missing.json"),
                                    boost::asio::use_future)
                  .get();
  EXPECT_TRUE(none.empty());

  // Written pretty, keys in order, the total only when known, and read back.
  persistence::PersistedState state{1, {{"a", "r", 3, "gguf"}, {"b", "r", 4, "gguf", 9}}};
  boost::asio::co_spawn(rt.executor(), persistence::save_to(dir.path() / "Quorva" / "s.json", state),
                        boost::asio::use_future)
      .get();
  EXPECT_EQ(read_file(dir.path() / "Quorva" / "s.json"),
            "{\n  \"version\": 1,\n  \"paused\": [\n    {\n      \"id\": \"a\",\n      \"model_ref\": \"r\",\n"
            "      \"bytes_downloaded\": 3,\n      \"kind\": \"gguf\"\n    },\n    {\n      \"id\": \"b\",\n"
            "      \"model_ref\": \"r\",\n      \"bytes_downloaded\": 4,\n      \"kind\": \"gguf\",\n"
            "      \"total_bytes\": 9\n    }\n  ]\n}");
  const auto back = boost::asio::co_spawn(rt.executor(), persistence::load_from(dir.path() / "Quorva" / "s.json"),
                                          boost::asio::use_future)
                        .get();
  EXPECT_EQ(back, state.paused);

  // An entry's digest is written last, and only when known.
  const persistence::PersistedState with_digest{1,
                                                {{"c", "r", 5, "gguf", std::nullopt, std::string(64, 'a')}}};
  boost::asio::co_spawn(rt.executor(), persistence::save_to(dir.path() / "Quorva" / "d.json", with_digest),
                        boost::asio::use_future)
      .get();
  EXPECT_NE(read_file(dir.path() / "Quorva" / "d.json").find("\"kind\": \"gguf\",\n      \"sha256\": \"aaaa"),
            std::string::npos);
  EXPECT_EQ(boost::asio::co_spawn(rt.executor(), persistence::load_from(dir.path() / "Quorva" / "d.json"),
                                  boost::asio::use_future)
                .get(),
            with_digest.paused);
}

TEST(QueueStateFile, PathFollowsTheConfigurationFolder) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(persistence::state_file_path(), fs::path("/x/config/Quorva/downloads-state.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(persistence::state_file_path(), fs::path("/home/u/.config/Quorva/downloads-state.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(persistence::state_file_path(), std::nullopt);
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quorva::downloads::testing
