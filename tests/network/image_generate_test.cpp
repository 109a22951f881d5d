// The phones' image jobs on a booted core with sessions' outbound queues: the swap decision, the chunked
// delivery, the job bookkeeping (ownership, reaper, expiry and cap), the progress callback, status and
// cancel, the language model's suspend and resume against the stand-in llama-server, and whole jobs through
// the stand-in sd-cli.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "crypto/base64.hpp"
#include "llm/engine/status.hpp"
#include "network/bridge/handlers/image_assets/llm_swap.hpp"
#include "network/bridge/handlers/image_generate.hpp"
#include "network/paired_devices.hpp"
#include "support/engine_boot.hpp"
#include "support/gpu_tools.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"
#include "bridge/handlers/handler_fixture.hpp"
#include "support/paths.hpp"

namespace quorva::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ig = network::bridge::handlers::image_generate;
namespace swap = network::bridge::handlers::image_assets;
using config::vram_swap::VramSwapMode;
using network::job_records::BridgeImageJob;
using network::job_records::BridgeImageJobDone;
using network::job_records::BridgeImageJobFailed;
using network::job_records::BridgeImageJobRunning;
using network::job_records::BridgeImageJobs;
using network::job_records::ImageBytes;
using network::job_records::ImageJobKey;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives image generation for phones from single functions up to whole jobs. The early tests call
// the swap decision, the chunked delivery, the job store and the progress callback directly, with
// hand-made queues and records. The ImageJobs tests dispatch frames as a phone would: a request is
// recorded, accepted, waits for image_generation_lock, may suspend the language model, runs sd-cli
// and delivers its image through the session's queue. Handlers, jobs and tests share state_, so a
// test can hold one of its locks to stop a job at a chosen point and release it to let the job go
// on.
ImageBytes bytes_of(std::size_t n, std::uint8_t seed = 1) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  // The cast wraps modulo 256: with seed 1 the bytes run 1, 8, 15 and so on, and index 37 gives
  // 260, stored as 4. Because 7 and 256 share no factor, a value repeats only after 256 bytes, so
  // lost or shifted bytes show up when the image is joined again.
  for (std::size_t i = 0; i < n; ++i) v->at(i) = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// ---- the swap decision ----

TEST(SwapDecision, FollowsTheModeTheCompanionsAndTheFreeMemory) {
  using R = ig::SwapReason;
  struct Case {
    VramSwapMode mode;
    bool companions;
    std::optional<std::uint64_t> free;
    std::uint64_t headroom;
    ig::SwapDecision want;
  };
  // The rows show the precedence. force_swap wins even with companions and plenty of memory;
  // otherwise companions rule a swap out, also under force_coexist, where the reason is still
  // CompanionNeverSwap. Free memory counts only in auto mode without companions: an unknown amount
  // swaps, 7168 free against a headroom of 7168 does not, and 7167 does.
  const Case cases[] = {
      {VramSwapMode::auto_, true, 100, 18432, {false, R::CompanionNeverSwap}},
      {VramSwapMode::force_coexist, true, std::nullopt, 18432, {false, R::CompanionNeverSwap}},
      {VramSwapMode::force_swap, true, 99999, 18432, {true, R::UserForceSwap}},
      {VramSwapMode::force_coexist, false, 10, 7168, {false, R::UserForceCoexist}},
      {VramSwapMode::force_swap, false, 99999, 7168, {true, R::UserForceSwap}},
      {VramSwapMode::auto_, false, std::nullopt, 7168, {true, R::AutoProbeUnknown}},
      {VramSwapMode::auto_, false, 7168, 7168, {false, R::AutoEnoughHeadroom}},
      {VramSwapMode::auto_, false, 7167, 7168, {true, R::AutoLowVram}},
  };
  for (const auto& c : cases) {
    const auto got = ig::decide_swap(c.mode, c.companions, c.free, c.headroom);
    EXPECT_EQ(got, c.want) << ig::swap_reason_name(got.reason) << " for mode "
                           << config::vram_swap::to_string(c.mode) << " companions " << c.companions;
  }
  EXPECT_EQ(ig::swap_reason_name(R::AutoLowVram), "AutoLowVram");
}

// ---- the delivery ----

struct Queue {
  // A channel with both of its ends in one place, so a test can play the session's writer or leave
  // the queue unread. The default capacity is the one named for real outbound queues.
  explicit Queue(std::size_t capacity = framing::kOutboundCapacity)
      : pair(runtime::make_channel<std::string>(capacity)) {}
  std::pair<framing::OutboundSender, framing::OutboundReceiver> pair;
  // Takes what is waiting now and does not block, so it returns an empty list when nothing has
  // been queued. Frames leave the queue, and a second call sees only later ones.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto text = pair.second.try_receive()) out.push_back(json::parse(*text));
    return out;
  }
};

// Holds the runtime on which deliveries and progress updates run while the test's own thread acts
// as the phone. The tests need both sides to move at once, because a delivery waits for its
// reader.
class Delivery : public ::testing::Test {
 protected:
  // Runs the coroutine on the runtime's threads and blocks the calling thread until it ends.
  // Calling it from a task on rt_ would tie up one of the two threads the task may need.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  struct Delivered {
    std::vector<json> frames;
    framing::Result<> result;
    std::size_t most_queued = 0;  // the most frames seen waiting behind one the reader had just taken
  };
  // Runs a delivery while this thread reads its frames one at a time, as the session's writer does, until
  // the done frame or `take` frames; then the reader goes (closing the queue).
  Delivered deliver(std::size_t size, std::chrono::milliseconds limit, std::size_t take = SIZE_MAX) {
    // The queue is a local that the delivery's sender refers to, so delivery.get() has to come
    // before this function returns.
    Queue q;
    auto delivery = asio::co_spawn(
        rt_.executor(),
        ig::push_generated_image_frames(q.pair.first, "job-1", "img-9", "image/png", bytes_of(size), limit),
        asio::use_future);
    Delivered out;
    // Three things end the reading: enough frames were taken, the queue was closed, or the done
    // frame came. With the default take of SIZE_MAX the first does not happen in practice.
    while (out.frames.size() < take) {
      auto text = q.pair.second.receive_blocking();
      if (!text) break;
      // The time limit is not tested here: each frame is taken as soon as it arrives, so a
      // delivery that runs into its limit has stalled on its own side.
      out.frames.push_back(json::parse(*text));
      // Give a delivery that does not wait for the reader the time to queue more.
      for (int i = 0; i < 100; ++i) std::this_thread::yield();
      out.most_queued = std::max(out.most_queued, q.pair.second.size());
      if (out.frames.back()["type"] == "image_generated_done") break;
    }
    // Closing before waiting for the result matters when take stopped the loop early. The delivery
    // is then still waiting for a reader, and the close ends it with an error at once rather than
    // after the time limit.
    q.pair.second.close();
    out.result = delivery.get();
    return out;
  }
  runtime::IoRuntime rt_{2};
};

TEST_F(Delivery, SplitsIntoChunksOfAFixedSizeAndEndsWithTheTotal) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
    std::size_t last_b64;
  };
  // A chunk holds 24576 bytes, a multiple of three, so a full one becomes 24576 / 3 * 4 = 32768
  // characters without padding. One byte more makes a second chunk of 4 characters; 10 bytes left
  // over need four groups, 16 characters. An empty image has no chunks and sends the done frame
  // alone.
  for (const Case c : {Case{24576, 1, 32768}, Case{24577, 2, 4}, Case{0, 0, 0}, Case{3 * 24576 + 10, 4, 16},
                       Case{40 * 24576, 40, 32768}}) {
    const auto got = deliver(c.size, 5s);
    ASSERT_TRUE(got.result) << c.size;
    const auto& frames = got.frames;
    // One frame per chunk plus the done frame. This is fatal because the loop below indexes frames
    // up to the chunk count.
    ASSERT_EQ(frames.size(), c.chunks + 1) << c.size;
    // Paced by the reader: at most the done frame ever waits behind a chunk it has taken.
    EXPECT_LE(got.most_queued, 1u) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      const auto& f = frames[i];
      EXPECT_EQ(f["type"], "image_generated_chunk");
      EXPECT_EQ(f["request_id"], "job-1");
      EXPECT_EQ(f["image_id"], "img-9");
      EXPECT_EQ(f["mime_type"], "image/png");
      EXPECT_EQ(f["index"], i);
      EXPECT_EQ(f["total_chunks"], c.chunks);
      const auto data = f["data_b64"].get<std::string>();
      if (i + 1 == c.chunks) {
        EXPECT_EQ(data.size(), c.last_b64) << c.size;
      }
      // Each chunk is decoded by itself, as a phone may do on arrival. That works because chunks
      // are cut from the raw bytes before encoding, so no group of four characters spans two
      // frames.
      auto raw = crypto::base64::decode(data);
      ASSERT_TRUE(raw);
      joined.append(raw->begin(), raw->end());
    }
    EXPECT_EQ(frames.back(),
              (json{{"type", "image_generated_done"}, {"request_id", "job-1"}, {"image_id", "img-9"},
                    {"mime_type", "image/png"}, {"bytes", c.size}}));
    const auto bytes = bytes_of(c.size);
    EXPECT_EQ(joined, std::string(bytes->begin(), bytes->end()));
  }
}

TEST_F(Delivery, AQueueClosedAfterTheThirdChunkEndsItWithoutTheDoneFrame) {
  // The image would make ten chunks and the reader leaves after three. The limit of 10 s is far
  // longer than the test needs, so the error has to come from the closed queue and not from the
  // clock.
  const auto got = deliver(10 * 24576, 10s, 3);
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), framing::BridgeServerError::backend("outbound channel closed"));
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[2]["index"], 2);
}

TEST_F(Delivery, APhoneThatStopsReadingLosesTheDeliveryAfterTheLimit) {
  // There is room for three frames, yet one ends up queued. The delivery waits until the queue has
  // been read, not until there is room, so a phone that stops reading costs one chunk of memory
  // rather than a queue full.
  Queue q(3);
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(ig::push_generated_image_frames(q.pair.first, "j", "i", "image/png", bytes_of(5 * 24576), 200ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), framing::BridgeServerError::backend("outbound push timed out"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  // Nothing read the first chunk, so the second was never made.
  const auto frames = q.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["index"], 0);
}

// ---- the job store ----

BridgeImageJob job(std::optional<std::string> owner, network::job_records::BridgeImageJobState state,
                   ig::Clock::time_point touched) {
  // The owner is stored in the record as well as in its key. The tests pass the same owner to
  // both; a record that disagreed with its key could be treated differently depending on which of
  // the two a function reads.
  return BridgeImageJob{std::move(owner), std::move(state), touched};
}

TEST(JobStore, TheReaperDropsOnlyIdleJobsOfUnpairedOwners) {
  const auto now = ig::Clock::now();
  BridgeImageJobs jobs;
  jobs[{"gone", "old"}] = job("gone", BridgeImageJobRunning{}, now - 300s);
  jobs[{"gone", "recent"}] = job("gone", BridgeImageJobRunning{}, now - 10s);
  jobs[{"gone", "almost"}] = job("gone", BridgeImageJobFailed{"x"}, now - 299s);
  jobs[{std::nullopt, "ownerless"}] = job(std::nullopt, BridgeImageJobRunning{}, now - 10h);
  jobs[{"here", "paired"}] = job("here", BridgeImageJobRunning{}, now - 10h);
  jobs[{"gone", "future"}] = job("gone", BridgeImageJobRunning{}, now + 5s);
  // The age limit is inclusive: 300 s idle is removed and 299 s stays. A touch time in the future
  // counts as not idle, a paired owner keeps its job after 10 hours, and a job without an owner is
  // left alone because nobody can be found unpaired for it.
  ig::reap_orphan_image_jobs(jobs, {"here"}, now, 300s);
  std::set<std::string> left;
  for (const auto& [key, _] : jobs) left.insert(key.job_id);
  EXPECT_EQ(left, (std::set<std::string>{"recent", "almost", "ownerless", "paired", "future"}));
  // The unpaired owner's recent job goes once it has been idle long enough.
  ig::reap_orphan_image_jobs(jobs, {"here"}, now + 290s, 300s);
  EXPECT_FALSE(jobs.contains({"gone", "recent"}));
}

TEST(JobStore, FinishedRecordsExpireAndTheHeldBytesAreCappedOldestFirst) {
  const auto now = ig::Clock::now();
  BridgeImageJobs jobs;
  jobs[{"a", "running-old"}] = job("a", BridgeImageJobRunning{}, now - 2h);
  jobs[{"a", "failed-old"}] = job("a", BridgeImageJobFailed{"io"}, now - 30min);
  jobs[{"a", "failed-new"}] = job("a", BridgeImageJobFailed{"io"}, now - 29min);
  jobs[{"a", "done-old"}] = job("a", BridgeImageJobDone{"i", "image/png", bytes_of(31 * 1024)}, now - 31min);
  jobs[{"b", "done-1"}] = job("b", BridgeImageJobDone{"i", "image/png", bytes_of(400)}, now - 20min);
  jobs[{"a", "done-2"}] = job("a", BridgeImageJobDone{"i", "image/png", bytes_of(300)}, now - 10min);
  jobs[{"c", "done-3"}] = job("c", BridgeImageJobDone{"i", "image/png", bytes_of(300)}, now - 1min);
  // The age limit goes by the finished states: 30 minutes is expired, 29 is not, and a running job
  // of 2 hours stays. What is left holds 400 + 300 + 300 = 1000 bytes against a cap of 700,
  // counted over all owners. Dropping the oldest, done-1, leaves 600 and ends the trimming.
  ig::expire_finished_image_jobs(jobs, now, 30min, 700);
  std::set<std::string> left;
  for (const auto& [key, _] : jobs) left.insert(key.job_id);
  // Expired: the 30- and 31-minute ones; over the cap: 1000 bytes held, the oldest Done goes.
  EXPECT_EQ(left, (std::set<std::string>{"running-old", "failed-new", "done-2", "done-3"}));
  // A cap of zero pushes out the remaining images. Running and failed records hold no image bytes,
  // so the cap does not touch them, whatever their age.
  ig::expire_finished_image_jobs(jobs, now, 30min, 0);
  left.clear();
  for (const auto& [key, _] : jobs) left.insert(key.job_id);
  EXPECT_EQ(left, (std::set<std::string>{"running-old", "failed-new"}));
}

TEST(JobStore, OwnershipAndQueueDepthFollowTheOwner) {
  const auto now = ig::Clock::now();
  BridgeImageJobs jobs;
  jobs[{"a", "1"}] = job("a", BridgeImageJobRunning{}, now);
  jobs[{"b", "2"}] = job("b", BridgeImageJobRunning{}, now);
  jobs[{"b", "3"}] = job("b", BridgeImageJobDone{"i", "image/png", bytes_of(1)}, now);
  jobs[{std::nullopt, "4"}] = job(std::nullopt, BridgeImageJobRunning{}, now);
  // The key is owner and id together, so {"a", "2"} does not exist itself. It is foreign rather
  // than none because another owner has a job called 2, and the ownerless caller is treated the
  // same way for id 1. An id that no one uses gives none.
  EXPECT_EQ(ig::ownership_of(jobs, {"a", "1"}), ig::Ownership::own);
  EXPECT_EQ(ig::ownership_of(jobs, {"a", "2"}), ig::Ownership::foreign);
  EXPECT_EQ(ig::ownership_of(jobs, {std::nullopt, "1"}), ig::Ownership::foreign);
  EXPECT_EQ(ig::ownership_of(jobs, {std::nullopt, "4"}), ig::Ownership::own);
  EXPECT_EQ(ig::ownership_of(jobs, {"a", "9"}), ig::Ownership::none);
  EXPECT_EQ(ig::queue_depth(jobs, "a"), 2u);  // b's running job and the ownerless one
  EXPECT_EQ(ig::queue_depth(jobs, "b"), 2u);
  // An ownerless caller has no jobs set apart as its own, so all three running jobs count, the
  // ownerless one included. The finished job "3" is left out in each of the three counts.
  EXPECT_EQ(ig::queue_depth(jobs, std::nullopt), 3u);
}

TEST(JobStore, PairedIdsComeFromTheStoredListAndAnUnreadableListIsEmpty) {
  FakeSecretStore store;
  network::paired_devices::PairedDevice a;
  a.id = "dev-a";
  a.fingerprint = "AA:BB:CC:DD";
  auto b = a;
  b.id = "dev-b";
  const std::vector<network::paired_devices::PairedDevice> devices{a, b};
  ASSERT_TRUE(network::paired_devices::persist_devices(store, devices));
  EXPECT_EQ(ig::paired_device_ids(store), (std::set<std::string>{"dev-a", "dev-b"}));
  // The injected failure hits the next read of the store, which was answering with two ids a line
  // earlier. An unreadable list and a store without one look the same to the caller: an empty set.
  store.inject({FakeSecretStore::Op::get, {}});
  EXPECT_TRUE(ig::paired_device_ids(store).empty());
  FakeSecretStore empty;
  EXPECT_TRUE(ig::paired_device_ids(empty).empty());
}

// ---- the progress callback ----

TEST_F(Delivery, TheFirstProgressFrameAloneCarriesTheQueueDepthEvenWhenItWasDropped) {
  Queue q;
  auto jobs = std::make_shared<runtime::AsyncMutex<BridgeImageJobs>>();
  const ImageJobKey key{"a", "job-7"};
  (*jobs->lock_blocking())[key] = job("a", BridgeImageJobRunning{}, ig::Clock::now() - 1h);
  // Fills the queue to its capacity, so the next frame has nowhere to go. The size check after the
  // callback still finds 64, which shows that the progress frame was dropped and not queued.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.pair.first.try_send("{}"));
  auto callback = ig::make_progress_callback(
      ig::ProgressTarget{key, jobs, q.pair.first, 3, std::make_shared<std::atomic<bool>>(false), rt_.executor()});
  const auto started = std::chrono::steady_clock::now();
  // The callback returns before the record need be updated: the update runs on the executor handed
  // over in the target. That is why the record is polled below, while the queue can be checked at
  // once.
  callback({"loading", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);  // never waits for room
  EXPECT_EQ(q.pair.second.size(), 64u);
  // The record still learns of the dropped frame.
  ASSERT_TRUE(soon([&] {
    auto map = jobs->lock_blocking();
    // The reference points into the locked map and is valid only while map, the guard, lives. Each
    // poll therefore takes the lock anew and lets it go, so that the update can get in between two
    // tries.
    const auto& running = std::get<BridgeImageJobRunning>(map->at(key).state);
    return running.progress && (*running.progress)["stage"] == "loading";
  }));
  {
    auto map = jobs->lock_blocking();
    EXPECT_EQ((*std::get<BridgeImageJobRunning>(map->at(key).state).progress)["queue_depth"], 3);
    EXPECT_GT(map->at(key).last_touched, ig::Clock::now() - 1min);
  }
  (void)q.drain();
  // The shared flag was set by the first call even though its frame was lost, so this frame has no
  // queue_depth. A phone that missed the first frame does not learn its depth from a later one.
  callback({"sampling", 2u, 4u, std::nullopt, std::uint8_t{50}});
  const auto frames = q.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (json{{"type", "image_generate_progress"}, {"request_id", "job-7"}, {"stage", "sampling"},
                             {"step", 2}, {"total_steps", 4}, {"percent", 50}}));
  ASSERT_TRUE(soon([&] {
    auto map = jobs->lock_blocking();
    const auto& running = std::get<BridgeImageJobRunning>(map->at(key).state);
    return running.progress && *running.progress == frames[0];
  }));
}

TEST_F(Delivery, TheFirstQueuedProgressFrameCarriesTheDepthAndAFinishedRecordKeepsItsState) {
  Queue q;
  auto jobs = std::make_shared<runtime::AsyncMutex<BridgeImageJobs>>();
  const ImageJobKey key{"a", "j"};
  (*jobs->lock_blocking())[key] = job("a", BridgeImageJobFailed{"cancelled"}, ig::Clock::now() - 1h);
  auto callback = ig::make_progress_callback(
      ig::ProgressTarget{key, jobs, q.pair.first, 0, std::make_shared<std::atomic<bool>>(false), rt_.executor()});
  callback({"loading", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  const auto frames = q.drain();
  ASSERT_EQ(frames.size(), 1u);
  // Unknown values are sent as null rather than left out, so step, total_steps and percent are
  // there in both kinds of frame. Only queue_depth is absent when it does not apply, and a depth
  // of 0 is still sent.
  EXPECT_EQ(frames[0], (json{{"type", "image_generate_progress"}, {"request_id", "j"}, {"stage", "loading"},
                             {"step", nullptr}, {"total_steps", nullptr}, {"percent", nullptr}, {"queue_depth", 0}}));
  // The touch time moves from an hour ago to now even for a finished record. Waiting for it first
  // proves that the late update has run; checking the state sooner could pass simply because
  // nothing had happened yet.
  ASSERT_TRUE(soon([&] { return jobs->lock_blocking()->at(key).last_touched > ig::Clock::now() - 1min; }));
  EXPECT_TRUE(std::holds_alternative<BridgeImageJobFailed>(jobs->lock_blocking()->at(key).state));
}

// ---- handlers and jobs on a booted core ----

std::string model_head(std::vector<std::string> markers) {
  std::string head;
  // A marker such as step_ms=20 becomes the line "quorva.sdcli.step_ms=20" at the start of the
  // fake model file. The 64 zero bytes after the lines keep the file from being empty when there
  // are no markers.
  for (const auto& m : markers) head += "quorva.sdcli." + m + "\n";
  return head + std::string(64, '\0');
}

// Runs handlers and whole jobs against a booted core. Requests take their time limits from limits_
// through context(), so a test can shorten one limit before sending the request that should run
// into it.
class ImageJobs : public HandlerFixture {
 protected:
  ImageJobs() : HandlerFixture(engine_boot_on_free_port(3s, 800ms)) {
    limits_->image_job_limit = 20s;
    limits_->image_delivery_push_limit = 2s;
  }
  // The server is a real child process, so it is stopped here, while state_ in the base fixture
  // still exists. The derived destructor body runs before members and bases are destroyed.
  ~ImageJobs() override { llm::engine::status::kill_server_child_blocking(state_->llama_server_child); }

  network::BridgeRuntimeContext context(const std::shared_ptr<TestSession>& s = nullptr) {
    auto c = state_->bridge_runtime_context();
    // The shared pointer is copied, not the limits, so a later change through limits_ also reaches
    // contexts that were made earlier. Without this line the limits set by the tests would not
    // apply.
    c.endpoints = limits_;
    if (s) c.session_attested = s->attested;
    return c;
  }
  // Blocks until the handler has returned, which for generate_image is after acceptance and not
  // after the job. A status request for a finished image sends it before returning, so such a call
  // needs another thread reading the session.
  framing::Result<> send(const std::shared_ptr<TestSession>& s, const json& frame) {
    return run(router::dispatch_frame(frame.dump(), context(s), s->cancel_flags, s->outbound(), s->device_id));
  }
  // Sends from a task of its own, for requests whose handler may wait on the session's queue.
  std::future<framing::Result<>> send_async(const std::shared_ptr<TestSession>& s, const json& frame) {
    return asio::co_spawn(rt_.executor(),
                          router::dispatch_frame(frame.dump(), context(s), s->cancel_flags, s->outbound(), s->device_id),
                          asio::use_future);
  }

  // Puts a record in place without running a job. It is touched now, so neither the reaper nor the
  // expiry that a status query sets off will remove it.
  void put_job(const ImageJobKey& key, network::job_records::BridgeImageJobState state) {
    (*state_->image_jobs->lock_blocking())[key] = job(key.owner_device_id, std::move(state), ig::Clock::now());
  }
  bool has_job(const ImageJobKey& key) { return state_->image_jobs->lock_blocking()->contains(key); }
  // Returns a copy, so the caller can look at the state after the lock is gone. An absent record
  // gives nullopt, which a job not yet recorded and a forgotten one share.
  std::optional<network::job_records::BridgeImageJobState> state_of(const ImageJobKey& key) {
    auto jobs = state_->image_jobs->lock_blocking();
    auto it = jobs->find(key);
    if (it == jobs->end()) return std::nullopt;
    return it->second.state;
  }

  // The stand-ins where the core looks: llama-server below the engine's install root, sd-cli below the
  // image runner's folder.
  fs::path install_llama() { return private_llama_standin(home_.app_data() / "llama"); }
  void install_sd_cli() {
    const auto dir = home_.app_data() / "image" / "bin";
    fs::create_directories(dir);
    fs::copy_file(testing::standin_dir() / "sd-cli", dir / "sd-cli", fs::copy_options::overwrite_existing);
  }
  // Writes the file and makes it the active model, which is what requests without a model_id rely
  // on. Calling it again with another id switches the jobs that follow to the new file.
  void image_model(const std::string& id, std::vector<std::string> markers = {}) {
    const auto path = home_.app_data() / "image" / "models" / (id + ".safetensors");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << model_head(std::move(markers));
    *state_->active_image_model_id->write_blocking() = id;
  }
  fs::path llm_model(const std::string& id) {
    const auto dir = home_.app_data() / "models";
    fs::create_directories(dir);
    const auto path = dir / (id + ".gguf");
    std::ofstream(path, std::ios::binary) << standin_gguf();
    return path;
  }
  void swap_mode(VramSwapMode mode) { state_->settings->write_blocking()->vram_auto_swap_mode = mode; }
  std::optional<int> child_pid() {
    auto slot = state_->llama_server_child->lock_blocking();
    // The guard leads to an optional that holds the child process, so there are two levels to look
    // through: the slot first, then the process in it. Reading the pid while the slot is empty
    // would be undefined.
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->pid();
  }
  std::optional<std::string> running_path() { return *state_->running_model_path->read_blocking(); }
  // Starts llama-server on `path` as the engine would.
  void serve(const fs::path& path) {
    // Uses the resume path to start the server, so the slot and the running path are filled the
    // way the later checks expect. The fatal check below ends this helper alone; gtest lets the
    // calling test go on.
    run(swap::resume_llm_after_image(context(), path.string()));
    ASSERT_TRUE(child_pid());
  }
  std::vector<fs::path> outputs() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code, a missing folder yields the end iterator instead of an exception. Before
    // the first job has made the folder the result is therefore an empty list, the same as after
    // the output was wiped.
    for (const auto& e : fs::directory_iterator(home_.app_data() / "image" / "outputs", ec)) out.push_back(e.path());
    return out;
  }

  // Frames of one session until one of type `last` (inclusive), within the wait.
  std::vector<json> frames_until(const std::shared_ptr<TestSession>& s, std::string_view last,
                                 std::chrono::milliseconds wait = 30s) {
    // At the deadline it returns whatever has come, so callers judge success by the type of the
    // last frame and not by getting a result. The frames are used up: a second call starts where
    // this one stopped.
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next(s, 100ms);
      if (!f) continue;
      out.push_back(*f);
      if ((*f)["type"] == last) break;
    }
    return out;
  }
  static std::vector<json> of_type(const std::vector<json>& frames, std::string_view type) {
    std::vector<json> out;
    for (const auto& f : frames)
      if (f["type"] == type) out.push_back(f);
    return out;
  }

  // Shared and changed in the middle of tests. Change a limit when no running job should still be
  // using the old one.
  std::shared_ptr<network::Endpoints> limits_ = std::make_shared<network::Endpoints>();
  LogCapture logs_;
};

TEST_F(ImageJobs, StatusAndCancelAnswerOnlyTheOwner) {
  auto a = session("phone-a");
  auto b = session("phone-b");
  json progress = {{"type", "image_generate_progress"}, {"stage", "sampling"}};
  put_job({"phone-a", "run"}, BridgeImageJobRunning{progress});
  put_job({"phone-a", "fail"}, BridgeImageJobFailed{"out_of_memory"});
  put_job({"phone-a", "done"}, BridgeImageJobDone{"img", "image/png", bytes_of(30000)});
  (*state_->generation_cancel_flags->lock_blocking())[{"phone-a", "run"}] = std::make_shared<std::atomic<bool>>(false);

  struct Case {
    std::shared_ptr<TestSession> who;
    json frame;
    json want;
  };
  // The order of the rows is part of the test. The first question about "fail" delivers its reason
  // and forgets the record, so the second one gets not_found. The foreign rows come first, so the
  // rows after them show that a refused question changed nothing.
  const Case cases[] = {
      {b, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", "run"}},
       {{"type", "image_generate_failed"}, {"request_id", "q"}, {"reason", "not_your_request"}}},
      {b, {{"type", "cancel_image_generation"}, {"request_id", "run"}},
       {{"type", "cancel_image_generation_reply"}, {"request_id", "run"}, {"reason", "not_your_request"}}},
      {a, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", 5}},
       {{"type", "image_generate_failed"}, {"request_id", "q"}, {"reason", "invalid_input"}}},
      {a, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", "never"}},
       {{"type", "image_generate_failed"}, {"request_id", "q"}, {"job_id", "never"}, {"reason", "not_found"}}},
      {a, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", "run"}},
       {{"type", "image_job_status_reply"}, {"request_id", "q"}, {"job_id", "run"}, {"state", "running"},
        {"progress", progress}}},
      {a, {{"type", "image_job_status"}, {"job_id", "fail"}},
       {{"type", "image_generate_failed"}, {"request_id", nullptr}, {"job_id", "fail"}, {"reason", "out_of_memory"}}},
      {a, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", "fail"}},
       {{"type", "image_generate_failed"}, {"request_id", "q"}, {"job_id", "fail"}, {"reason", "not_found"}}},
      {a, {{"type", "cancel_image_generation"}},
       {{"type", "cancel_image_generation_reply"}, {"request_id", nullptr}, {"reason", "invalid_input"}}},
      {a, {{"type", "cancel_image_generation"}, {"job_id", "run"}},
       {{"type", "cancel_image_generation_reply"}, {"request_id", "run"}, {"was_running", true}}},
      {a, {{"type", "cancel_image_generation"}, {"request_id", "done"}},
       {{"type", "cancel_image_generation_reply"}, {"request_id", "done"}, {"was_running", false}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(send(c.who, c.frame)) << c.frame;
    // One reply is read for each row, so a second frame from a row would show up as the wrong
    // answer to the next row for that phone.
    EXPECT_EQ(next(c.who, 2s), c.want) << c.frame;
  }
  // Cancelling only raises the job's flag; the record stays running until the job itself notices.
  // No job runs behind this record, so the flag is the whole visible effect.
  EXPECT_TRUE(state_->generation_cancel_flags->lock_blocking()->at({"phone-a", "run"})->load());
  EXPECT_TRUE(logs_.has("image_job_status refused: not_your_request"));
  EXPECT_EQ(logs_.field_of("cancel_image_generation refused: not_your_request", "target_id"), "run");
  // The foreign questions left the records alone.
  EXPECT_TRUE(has_job({"phone-a", "run"}));
  EXPECT_TRUE(has_job({"phone-a", "done"}));

  // A finished job is sent again whole under the status frame's id, then forgotten.
  // The phone reads while the image comes (the delivery is paced by its reader).
  auto reading = std::async(std::launch::async, [&] { return frames_until(a, "image_generated_done", 5s); });
  ASSERT_TRUE(send(a, {{"type", "image_job_status"}, {"request_id", "again"}, {"job_id", "done"}}));
  const auto frames = reading.get();
  // 30000 bytes are cut into 24576 and 5424, so two chunks and the done frame come. They carry the
  // status frame's id "again", not the job's id "done".
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["request_id"], "again");
  EXPECT_EQ(frames[1]["index"], 1);
  EXPECT_EQ(frames[2]["bytes"], 30000);
  EXPECT_FALSE(has_job({"phone-a", "done"}));
  ASSERT_TRUE(send(a, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", "done"}}));
  EXPECT_EQ((*next(a, 2s))["reason"], "not_found");

  // Two phones may use the same id: each sees its own job.
  put_job({"phone-b", "run"}, BridgeImageJobFailed{"gpu_busy"});
  // The lookup uses the asking phone's id with the job id. Phone b gets its own failure here,
  // although phone a still has a running job called "run".
  ASSERT_TRUE(send(b, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", "run"}}));
  EXPECT_EQ((*next(b, 2s))["reason"], "gpu_busy");
}

TEST_F(ImageJobs, AStatusQueryReapsUnpairedOwnersAndExpiresFinishedRecords) {
  limits_->orphan_image_job_age = 300s;
  limits_->finished_image_job_expiry = 30min;
  auto a = session("phone-a");
  const auto now = ig::Clock::now();
  {
    auto jobs = state_->image_jobs->lock_blocking();
    (*jobs)[{"unpaired", "old"}] = job("unpaired", BridgeImageJobRunning{}, now - 301s);
    (*jobs)[{"unpaired", "new"}] = job("unpaired", BridgeImageJobRunning{}, now - 10s);
    (*jobs)[{std::nullopt, "ownerless"}] = job(std::nullopt, BridgeImageJobRunning{}, now - 10h);
    (*jobs)[{"phone-a", "stale"}] = job("phone-a", BridgeImageJobFailed{"io"}, now - 31min);
  }
  // The cleaning runs before the lookup. The record asked for is 31 minutes old against an expiry
  // of 30, so the answer is not_found and not its stored reason "io". The same request removes the
  // other phone's job, idle for 301 s against a limit of 300.
  ASSERT_TRUE(send(a, {{"type", "image_job_status"}, {"request_id", "q"}, {"job_id", "stale"}}));
  EXPECT_EQ((*next(a, 2s))["reason"], "not_found");
  EXPECT_FALSE(has_job({"unpaired", "old"}));
  EXPECT_TRUE(has_job({"unpaired", "new"}));
  EXPECT_TRUE(has_job({std::nullopt, "ownerless"}));
}

TEST_F(ImageJobs, RequestsThatDoNotReadGetNoReplyAndInvalidOnesAreRefused) {
  auto a = session("phone-a");
  // The five frames lack a request_id, lack a prompt, give the width as 512.0 where an integer is
  // needed, give a LoRA entry with nothing but a weight, and give the request as an array. They
  // fail while being read, so the handler returns an error and the phone hears nothing.
  for (const json& frame :
       {json{{"type", "generate_image"}, {"prompt", "x"}}, json{{"type", "generate_image"}, {"request_id", "r"}},
        json{{"type", "generate_image"}, {"request_id", "r"}, {"prompt", "x"}, {"width", 512.0}},
        json{{"type", "image_generate"}, {"request_id", "r"}, {"request", {{"prompt", "x"}, {"loras", {{{"weight", 1}}}}}}},
        json{{"type", "generate_image"}, {"request_id", "r"}, {"request", json::array({"x"})}}}) {
    const auto r = send(a, frame);
    ASSERT_FALSE(r) << frame;
    EXPECT_EQ(r.error(), framing::BridgeServerError::malformed_json());
  }
  EXPECT_TRUE(quiet(a));
  // This frame can be read but its width is not accepted, so the phone gets a reply under its
  // request_id. That is the line between the two kinds of refusal: a readable request gets an
  // answer.
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "r"}, {"prompt", "x"}, {"width", 100}}));
  EXPECT_EQ(next(a, 2s), (json{{"type", "image_generate_failed"}, {"request_id", "r"}, {"reason", "invalid_input"}}));
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "r"}, {"request", {{"prompt", "x"}, {"model_id", "nope"}}}}));
  EXPECT_EQ((*next(a, 2s))["reason"], "model_not_found");
  // Both refusals came before a job was recorded, so there is nothing to clean up and nothing for
  // a status query to find.
  EXPECT_TRUE(state_->image_jobs->lock_blocking()->empty());
}

TEST_F(ImageJobs, AJobCancelledBeforeItsTurnEndsCancelledWithoutTouchingTheLanguageModel) {
  swap_mode(VramSwapMode::force_swap);
  auto a = session("phone-a");
  // Holding the turn lets the request be accepted but keeps its job waiting, so the cancel is sure
  // to arrive before the work starts. Acceptance does not need this lock, or the send below would
  // hang.
  auto turn = state_->image_generation_lock->lock_blocking();  // another job holds the turn
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "j1"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}}));
  EXPECT_EQ(next(a, 2s), (json{{"type", "image_generate_accepted"}, {"request_id", "j1"}, {"job_id", "j1"}}));
  ASSERT_TRUE(send(a, {{"type", "cancel_image_generation"}, {"request_id", "j1"}}));
  EXPECT_EQ((*next(a, 2s))["was_running"], true);
  // The job notices the raised flag once it gets its turn, so the failure frame cannot come before
  // this unlock.
  turn.unlock();
  EXPECT_EQ(next(a, 5s), (json{{"type", "image_generate_failed"}, {"request_id", "j1"}, {"reason", "cancelled"}}));
  // force_swap was set so that a job going any further would log a swap decision. Its absence
  // shows that the cancel flag is looked at before the language model is considered.
  EXPECT_FALSE(logs_.has("vram swap decision"));
  EXPECT_FALSE(logs_.has("bridge image generation starting"));
  // The counter and the flag map are read without polling. The job therefore has to put both in
  // order before it sends the failure frame that the test has just read.
  EXPECT_EQ(state_->image_jobs_in_flight->load(), 0u);
  EXPECT_TRUE(state_->generation_cancel_flags->lock_blocking()->empty());
  EXPECT_TRUE(std::holds_alternative<BridgeImageJobFailed>(*state_of({"phone-a", "j1"})));
}

// A phone that asks about its job as soon as it hears it was accepted finds it: the job is on record, with
// its cancel flag, before the answer goes out. A phone gone before the answer has its job end as cancelled,
// without it ever starting.
TEST_F(ImageJobs, AJobIsOnRecordBeforeThePhoneHearsItWasAccepted) {
  swap_mode(VramSwapMode::force_swap);
  auto a = session("phone-a");
  auto turn = state_->image_generation_lock->lock_blocking();  // another job holds the turn
  auto jobs = state_->image_jobs->lock_blocking();             // nothing can be recorded yet
  // The handler blocks on the job store held above, so it has to run on another thread; sent from
  // here, the test would wait for a lock that it holds itself.
  auto handled = std::async(std::launch::async, [&] {
    return send(a, {{"type", "generate_image"}, {"request_id", "j1"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}});
  });
  EXPECT_TRUE(quiet(a, 300ms)) << "the phone heard of a job that is not on record";
  jobs.unlock();
  EXPECT_EQ(next(a, 5s), (json{{"type", "image_generate_accepted"}, {"request_id", "j1"}, {"job_id", "j1"}}));
  // The turn is still held, so the job cannot have finished. What is found here was stored by the
  // handler and not by a job that ran quickly.
  EXPECT_TRUE(has_job({"phone-a", "j1"}));
  EXPECT_TRUE(state_->generation_cancel_flags->lock_blocking()->contains({"phone-a", "j1"}));
  ASSERT_TRUE(handled.get());
  ASSERT_TRUE(send(a, {{"type", "cancel_image_generation"}, {"request_id", "j1"}}));
  EXPECT_EQ((*next(a, 2s))["was_running"], true);

  auto gone = session("phone-b");
  // Closes the phone's end of the queue, so sending the acceptance fails and send() returns an
  // error. The record was stored before that, which leaves a job that nobody has been told about.
  gone->queue.second.close();
  EXPECT_FALSE(send(gone, {{"type", "generate_image"}, {"request_id", "j2"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}}));
  // Both jobs were waiting for this turn. The first ends through the phone's cancel; the second
  // has had no cancel request and must end as cancelled all the same.
  turn.unlock();
  EXPECT_EQ((*next(a, 5s))["reason"], "cancelled");
  // Polled, because the second phone's queue is closed and no frame can tell the test when that
  // job has ended.
  ASSERT_TRUE(soon([&] {
    const auto s = state_of({"phone-b", "j2"});
    return s && std::holds_alternative<BridgeImageJobFailed>(*s);
  }));
  EXPECT_EQ(std::get<BridgeImageJobFailed>(*state_of({"phone-b", "j2"})).reason, "cancelled");
  EXPECT_TRUE(soon([&] { return !state_->generation_cancel_flags->lock_blocking()->contains({"phone-b", "j2"}); }));
  EXPECT_FALSE(logs_.has("bridge image generation starting"));
}

TEST_F(ImageJobs, AJobMakesTheImageDeliversItAndBringsTheLanguageModelBack) {
  install_sd_cli();
  install_llama();
  image_model("sd15-good", {"step_ms=20"});
  const auto llm = llm_model("chat");
  serve(llm);
  // Kept to tell a restart from a server that was never stopped. Both would leave a child in the
  // slot at the end, but only a restart changes the pid.
  const auto before = *child_pid();
  swap_mode(VramSwapMode::force_swap);

  auto a = session("phone-a");
  // This is the nested form of the request: type image_generate with the fields inside "request".
  // The second job below uses the flat form, generate_image with the fields beside the type, so
  // both forms run a whole job.
  ASSERT_TRUE(send(a, {{"type", "image_generate"},
                       {"request_id", "j1"},
                       {"request", {{"prompt", "a red fox"}, {"width", 512}, {"height", 512}, {"steps", 4}}}}));
  const auto frames = frames_until(a, "image_generated_done");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], (json{{"type", "image_generate_accepted"}, {"request_id", "j1"}, {"job_id", "j1"}}));
  const auto progress = of_type(frames, "image_generate_progress");
  ASSERT_FALSE(progress.empty());
  // Nothing else is running, so the depth is 0. The later progress frames must leave the member
  // out altogether, which is why they are checked with contains() and not by value.
  EXPECT_EQ(progress[0]["queue_depth"], 0);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_FALSE(progress[i].contains("queue_depth"));
  const auto chunks = of_type(frames, "image_generated_chunk");
  ASSERT_FALSE(chunks.empty());
  std::string png;
  for (const auto& c : chunks) {
    auto raw = crypto::base64::decode(c["data_b64"].get<std::string>());
    png.append(raw->begin(), raw->end());
  }
  ASSERT_EQ(frames.back()["type"], "image_generated_done");
  EXPECT_EQ(frames.back()["bytes"], png.size());
  // The PNG signature is eight bytes long. The explicit length states that, and the comparison
  // shows that the joined chunks start at the beginning of the file.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(logs_.field_of("vram swap decision", "reason"), "UserForceSwap");

  // The output file is gone, the language model is back on its file, the record keeps the image.
  ASSERT_TRUE(soon([&] { return outputs().empty(); }));
  // Polled, because the done frame goes out before the language model is brought back. Reading the
  // pid at once could find the slot still empty.
  ASSERT_TRUE(soon([&] { return child_pid().has_value(); }));
  EXPECT_NE(*child_pid(), before);
  EXPECT_EQ(running_path(), llm.string());
  EXPECT_EQ(state_->image_jobs_in_flight->load(), 0u);
  // A delivered job stays on record with its bytes, so the phone can ask for the image again. It
  // leaves the store after a status query has sent it, or by expiry or the cap.
  const auto done = state_of({"phone-a", "j1"});
  ASSERT_TRUE(done && std::holds_alternative<BridgeImageJobDone>(*done));
  EXPECT_EQ(std::get<BridgeImageJobDone>(*done).bytes->size(), png.size());

  // With force_coexist the language model keeps running.
  swap_mode(VramSwapMode::force_coexist);
  const auto serving = *child_pid();
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "j2"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}, {"steps", 2}}));
  EXPECT_EQ(frames_until(a, "image_generated_done").back()["type"], "image_generated_done");
  // The pid is the one read just before the job, so the server ran through it and was not stopped
  // and started again.
  EXPECT_EQ(child_pid(), serving);
}

TEST_F(ImageJobs, ASecondPhonesJobQueuesBehindTheFirstAndSaysSo) {
  install_sd_cli();
  image_model("sd15-good", {"step_ms=20"});
  swap_mode(VramSwapMode::force_coexist);
  auto a = session("phone-a");
  auto b = session("phone-b");
  // With the turn held, both jobs are on record before either starts. Without it the first could
  // finish before the second is sent, and the depth would be 0 for both.
  auto turn = state_->image_generation_lock->lock_blocking();
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "same"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}, {"steps", 3}}));
  ASSERT_TRUE(send(b, {{"type", "generate_image"}, {"request_id", "same"}, {"prompt", "a cat"}, {"width", 512}, {"height", 512}, {"steps", 3}}));
  EXPECT_EQ((*next(a, 2s))["type"], "image_generate_accepted");
  EXPECT_EQ((*next(b, 2s))["type"], "image_generate_accepted");
  turn.unlock();
  // Phone a reads its image as it comes.
  auto of_a = std::async(std::launch::async, [&] { return frames_until(a, "image_generated_done"); });
  const auto first = frames_until(b, "image_generate_progress");
  ASSERT_EQ(first.back()["type"], "image_generate_progress");
  // The first phone's job counted as running when the second one came. Its depth stays 1 in this
  // frame, although by now the job ahead is done: it is the number from when the job was queued.
  EXPECT_EQ(first.back()["queue_depth"], 1);
  const auto a_frames = of_a.get();
  ASSERT_FALSE(a_frames.empty());
  // The acceptance was read earlier, so the front of this list is the first progress frame, the
  // one that carries the depth.
  EXPECT_EQ(a_frames.front()["queue_depth"], 0);
  EXPECT_EQ(a_frames.back()["type"], "image_generated_done");
  EXPECT_EQ(frames_until(b, "image_generated_done").back()["type"], "image_generated_done");
  // b started only after a's image was out, in the desktop's own order.
  std::vector<std::string> order;
  for (const auto& r : logs_.records())
    if (r.message == "bridge image delivered" || r.message == "bridge image generation starting")
      order.push_back(r.message);
  // The log may already hold the second delivery as a fourth entry, or may not yet, depending on
  // timing. Keeping the first three makes the comparison independent of that.
  order.resize(std::min<std::size_t>(order.size(), 3));
  EXPECT_EQ(order, (std::vector<std::string>{"bridge image generation starting", "bridge image delivered",
                                             "bridge image generation starting"}));
  // The same id under two phones: two jobs, each its owner's.
  EXPECT_TRUE(has_job({"phone-a", "same"}));
  EXPECT_TRUE(has_job({"phone-b", "same"}));
}

TEST_F(ImageJobs, CancelDuringSamplingAndTheTimeLimitEndTheJobAndWipeTheOutput) {
  install_sd_cli();
  image_model("sd15-slow", {"step_ms=300"});
  swap_mode(VramSwapMode::force_coexist);
  auto a = session("phone-a");
  // At 300 ms a step, 50 steps ask for 15 s of sampling. That is longer than the 10 s waits and
  // shorter than the job limit of 20 s, so a "cancelled" in time comes from the cancel.
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "c1"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}, {"steps", 50}}));
  // Waits for progress first, so the cancel reaches a job that is under way. Cancelled earlier, it
  // would repeat the test of a job stopped before its turn.
  const auto first = frames_until(a, "image_generate_progress", 10s);
  ASSERT_EQ(first.back()["type"], "image_generate_progress");
  ASSERT_TRUE(send(a, {{"type", "cancel_image_generation"}, {"request_id", "c1"}}));
  const auto ended = frames_until(a, "image_generate_failed", 10s);
  EXPECT_EQ(ended.back(), (json{{"type", "image_generate_failed"}, {"request_id", "c1"}, {"reason", "cancelled"}}));

  // The first job has ended, so the shorter limit applies to the next one alone. Its model hangs,
  // which leaves the time limit as the way out.
  limits_->image_job_limit = 1s;
  image_model("sd15-stuck", {"behavior=hang"});
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "t1"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}}));
  const auto timed = frames_until(a, "image_generate_failed", 20s);
  // The phone is told generation_failed, not that time ran out. The log entry checked next is what
  // tells the two apart.
  EXPECT_EQ(timed.back(), (json{{"type", "image_generate_failed"}, {"request_id", "t1"}, {"reason", "generation_failed"}}));
  EXPECT_EQ(logs_.field_of("image generation timed out", "request_id"), "t1");
  // Read without polling: for a failed job the output folder has to be empty by the time the
  // failure frame has been read.
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(state_->image_jobs_in_flight->load(), 0u);
}

TEST_F(ImageJobs, AStalledDeliveryIsAbandonedAndTheImageIsFetchedAgainLater) {
  install_sd_cli();
  image_model("sd15-good");
  swap_mode(VramSwapMode::force_coexist);
  limits_->image_delivery_push_limit = 300ms;
  auto a = session("phone-a");
  auto turn = state_->image_generation_lock->lock_blocking();
  ASSERT_TRUE(send(a, {{"type", "generate_image"}, {"request_id", "d1"}, {"prompt", "a fox"}, {"width", 512}, {"height", 512}, {"steps", 2}}));
  // The acceptance is taken out first, so the queue is empty and the loop below can fill it to
  // exactly its capacity. One frame left inside would make the last try_send fail.
  EXPECT_EQ((*next(a, 2s))["type"], "image_generate_accepted");
  // The phone stops reading: its queue is full before the job's turn comes.
  for (std::size_t i = 0; i < framing::kOutboundCapacity; ++i) ASSERT_TRUE(a->outbound().try_send("{}"));
  turn.unlock();
  // The image is made and kept although its delivery cannot get through. The progress frames find
  // no room either and are dropped, which does not stop the job.
  ASSERT_TRUE(soon([&] {
    auto s = state_of({"phone-a", "d1"});
    return s && std::holds_alternative<BridgeImageJobDone>(*s);
  }, 20s));
  // The next job is not held behind the stalled phone.
  ASSERT_TRUE(soon([&] { return !state_->image_generation_lock->is_locked(); }, 5s));
  // Throws away the filler frames, so the next frame read belongs to the new delivery.
  while (a->inbound().try_receive()) {
  }
  // The phone reads again while the image comes, as a session's writer does: the delivery is paced by it,
  // with a reader that may be slow to be scheduled on a busy machine.
  limits_->image_delivery_push_limit = 10s;
  auto reading = std::async(std::launch::async, [&] { return frames_until(a, "image_generated_done", 10s); });
  ASSERT_TRUE(send(a, {{"type", "image_job_status"}, {"request_id", "s"}, {"job_id", "d1"}}));
  const auto again = reading.get();
  ASSERT_FALSE(again.empty());
  // The second delivery starts again at chunk 0 and does not carry on where the first one stopped,
  // so the phone needs to keep nothing from the earlier try.
  EXPECT_EQ(again.front()["index"], 0);
  EXPECT_EQ(again.back()["type"], "image_generated_done");
  EXPECT_EQ(again.back()["request_id"], "s");
}

// ---- the language model's suspend and resume ----

TEST_F(ImageJobs, ResumeStartsTheServerOnlyWhenNothingElseDid) {
  install_llama();
  const auto llm = llm_model("chat");
  // No path, a deleted file: nothing starts, nothing is logged.
  run(swap::resume_llm_after_image(context(), std::nullopt));
  // The path is checked before a start is tried. A model deleted during the job is an expected
  // case, so it leaves no warning in the log.
  run(swap::resume_llm_after_image(context(), (home_.app_data() / "models" / "gone.gguf").string()));
  EXPECT_FALSE(child_pid());
  EXPECT_FALSE(logs_.has("failed to resume llm after image generation"));
  // The user unloaded the language model during the job.
  state_->llm_unloaded->store(true);
  // The path is good and the program is installed, so the flag alone holds the start back. Without
  // it the resume would undo what the user did while the image was being made.
  run(swap::resume_llm_after_image(context(), llm.string()));
  EXPECT_FALSE(child_pid());
  state_->llm_unloaded->store(false);

  // Two at once: one server.
  auto one = asio::co_spawn(rt_.executor(), swap::resume_llm_after_image(context(), llm.string()), asio::use_future);
  auto two = asio::co_spawn(rt_.executor(), swap::resume_llm_after_image(context(), llm.string()), asio::use_future);
  one.get();
  two.get();
  const auto pid = child_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(running_path(), llm.string());
  // Counts real processes and not just the slot. Had both calls started a server, the slot would
  // still show one, and the other would go on running unseen.
  std::size_t servers = 0;
  for (int child : child_pids()) {
    std::error_code ec;
    // A child that exits between the listing and this read gives an empty path through the error
    // code, which does not match the name and is not counted.
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "llama-server") ++servers;
  }
  EXPECT_EQ(servers, 1u);

  // A server already in the slot stays, and so does its path.
  const auto other = llm_model("other");
  // Resume does not switch models: with a server in the slot the new path is ignored, and the
  // running path goes on naming the file that is really being served.
  run(swap::resume_llm_after_image(context(), other.string()));
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(running_path(), llm.string());

  // Suspending stops it and says which file it served.
  EXPECT_EQ(run(swap::suspend_llm_for_image(context())), llm.string());
  EXPECT_FALSE(child_pid());
  EXPECT_FALSE(running_path());
  // Signal 0 sends nothing and merely asks whether the process exists. A child that has exited but
  // has not been reaped still counts as existing, so this also shows that the suspend waited for
  // it.
  EXPECT_NE(::kill(*pid, 0), 0);
  // With nothing running there is no file to name. A caller can pass this nullopt straight to the
  // resume, which then starts nothing.
  EXPECT_EQ(run(swap::suspend_llm_for_image(context())), std::nullopt);
}

TEST_F(ImageJobs, WhileSuspendedTheEngineStatusSaysNoServerRuns) {
  using llm::engine::status::EngineStage;
  using llm::engine::status::EngineStatus;
  install_llama();
  const auto llm = llm_model("chat");
  serve(llm);
  *state_->engine_status->write_blocking() = EngineStatus::of(true, 100, EngineStage::ready);
  // Subscribed after the server was started, so frames from that start are not in this receiver
  // and the statuses read below come from the suspend and the resume.
  auto peers = state_->peer_broadcast.subscribe();
  auto last_window_status = [&] {
    // The window's events pile up over the test, so the last match is the current status. If there
    // was none, json stays null and the comparison on a member fails instead of crashing.
    json last;
    for (const auto& e : window_->events())
      if (e.name == "engine_status:changed") last = json::parse(e.payload);
    return last;
  };
  auto last_phone_status = [&] {
    json last;
    // Reading empties the receiver, unlike the window's list, so each call sees just the frames
    // sent since the one before.
    while (auto f = peers.try_receive())
      if ((*f)["type"] == "engine_status_changed") last = *f;
    return last;
  };

  ASSERT_EQ(run(swap::suspend_llm_for_image(context())), llm.string());
  // The ready status would be untrue while the server is down. The stored value, the window and
  // the other phones all have to be told, and the three are checked one by one.
  EXPECT_EQ(*state_->engine_status->read_blocking(), EngineStatus::not_running());
  EXPECT_EQ(last_window_status()["ready"], false);
  EXPECT_EQ(last_window_status()["stage"], "probing");
  EXPECT_EQ(last_phone_status()["ready"], false);

  run(swap::resume_llm_after_image(context(), llm.string()));
  // Resume brings back the ready status that was set before the suspend, so the job leaves no
  // lasting trace in what the window and the phones show.
  EXPECT_EQ(*state_->engine_status->read_blocking(), EngineStatus::of(true, 100, EngineStage::ready));
  EXPECT_EQ(last_window_status()["stage"], "ready");
  EXPECT_EQ(last_phone_status()["ready"], true);

  // A status published during the job (an unload, a failed switch) is the newer word: resume keeps it.
  ASSERT_TRUE(run(swap::suspend_llm_for_image(context())));
  const auto failed = EngineStatus::failed("model_load_failed");
  *state_->engine_status->write_blocking() = failed;
  // The server starts again but the failed status stays. Resume has to see that the status is no
  // longer the one the suspend left before it writes its own.
  run(swap::resume_llm_after_image(context(), llm.string()));
  EXPECT_TRUE(child_pid());
  EXPECT_EQ(*state_->engine_status->read_blocking(), failed);
}

TEST_F(ImageJobs, ResumeWithoutTheProgramLogsOneWarningAndLeavesTheSlotEmpty) {
  const auto llm = llm_model("chat");
  // The model file exists but the server program was not installed, so the start gets past the
  // path check and fails there. The call returns normally, so an image job does not fail because
  // of it.
  run(swap::resume_llm_after_image(context(), llm.string()));
  EXPECT_FALSE(child_pid());
  // The running path must be empty along with the slot; a path without a server would name a model
  // that nobody is serving.
  EXPECT_FALSE(running_path());
  EXPECT_EQ(logs_.count("failed to resume llm after image generation"), 1u);
  EXPECT_EQ(logs_.field_of("failed to resume llm after image generation", "error"), "binary not found");
}

}  // namespace
}  // namespace quorva::testing
