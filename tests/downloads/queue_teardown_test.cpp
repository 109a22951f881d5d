// The queue and its run time end cleanly with a download in flight, whatever goes first: the run time, the
// queue's last handle, or the server the download comes from; at the start of the run, in its middle, and
// just after its end while the queue still writes its state file. A fault here shows as a crash or a hang of
// this test, as it did in a program that returned from main right after a finished download.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "downloads/download_fixture.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/queue.hpp"
#include "runtime/io_runtime.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace quorva::downloads::testing {
namespace {

using namespace std::chrono_literals;
using quorva::testing::FakeReleaseHost;
using quorva::testing::TempDir;

enum class Part { runtime, queue, host };
enum class Moment { started, midway, ended };

const char* name(Part p) {
  switch (p) {
    case Part::runtime: return "run time";
    case Part::queue: return "queue";
    case Part::host: return "host";
  }
  return "";
}

TEST(QueueTeardown, EndsInAnyOrderWithADownloadInFlight) {
  const std::string body = pattern(2 << 20, 5);
  for (const Moment moment : {Moment::started, Moment::midway, Moment::ended}) {
    std::array<Part, 3> order{Part::runtime, Part::queue, Part::host};
    do {
      SCOPED_TRACE(std::string(name(order[0])) + ", " + name(order[1]) + ", " + name(order[2]) + " at moment " +
                   std::to_string(static_cast<int>(moment)));
      TempDir dir;
      auto host = std::make_unique<FakeReleaseHost>();
      host->add_asset("/model.gguf", {.body = body, .drip = 20ms, .drip_bytes = 64 * 1024});
      auto rt = std::make_unique<runtime::IoRuntime>(2);
      auto q = std::make_shared<runtime::AsyncMutex<queue::GlobalDownloadQueue>>();
      const fs::path state_file = dir.path() / "downloads-state.json";
      q->lock_blocking()->state_file = [state_file] { return std::optional<fs::path>(state_file); };
      auto job = std::make_shared<TestJob>();
      job->source = host->base_url() + "/model.gguf";
      job->target = dir.path() / "model.gguf";
      job->skip_pre_flight = true;
      const auto on_rt = [&](auto task) {
        return boost::asio::co_spawn(rt->executor(), std::move(task), boost::asio::use_future).get();
      };
      ASSERT_TRUE(on_rt(queue::enqueue_with_persist(q, "model", job, {}, "org/repo:model.gguf", "gguf")).added());

      const fs::path part = orchestrator::part_path_for(job->target, job->part_extension());
      if (moment == Moment::midway) {
        ASSERT_TRUE(quorva::testing::eventually(
            [&] { return fs::exists(part) && fs::file_size(part) >= 256 * 1024; }, 30s, 2ms));
      }
      if (moment == Moment::ended) {
        ASSERT_TRUE(quorva::testing::eventually(
            [&] {
              const auto slots = on_rt(queue::snapshot(q));
              return std::none_of(slots.begin(), slots.end(), [](const auto& s) { return !s.second.is_final(); });
            },
            60s, 2ms));
      }

      for (const Part p : order) {
        switch (p) {
          case Part::runtime: rt.reset(); break;
          case Part::queue:
            q.reset();
            job.reset();
            break;
          case Part::host: host.reset(); break;
        }
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace quorva::downloads::testing
