// The desktop core on a temporary home, writing what a user's session writes, for the test that kills it at
// random moments (tests/state/kill_at_any_moment_e2e_test.cpp).
//
//   kill_target SERVICE MODEL LOG URL ROUND [pause|finish]
//
// It boots the application state over the kernel key store (service SERVICE; run it with no session bus)
// and appends to LOG what it found: the identity's public key, the paired-device list and the newest
// device key. It puts back the paused download the queue's state file names (its source is URL). Then,
// round after round until killed, it saves the settings, renames the model MODEL (its sidecar), writes a
// pairing (the device key first, then the device list), and pauses or resumes the download; each write is
// written to LOG only once it returned. Step numbers start at ROUND * 100000. With "pause" it only runs the
// download a little, pauses it and waits to be killed; with "finish" it only resumes the paused download (or
// starts it afresh when none was kept), waits for it and exits.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "crypto/hex.hpp"
#include "diagnostics/log.hpp"
#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "llm/server/sidecar.hpp"
#include "network/paired_devices.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "storage/layered_store.hpp"

namespace {

using namespace quorva;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace queue = downloads::queue;

constexpr const char* kDownloadId = "kill-test-model";
constexpr const char* kDeviceKey = "peer_psk_v1:dev-0";

int log_fd = -1;

// One line per call, written with one write(2): a kill leaves whole lines behind.
void note(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(log_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(4);
}

std::string pairing_snapshot(storage::SecretStore& store) {
  std::string out;
  auto devices = network::paired_devices::PAIRED_DEVICES.try_load(store);
  if (!devices) {
    out += "devices=error";
  } else if (devices->empty()) {
    out += "devices=none";
  } else {
    // Every row of one write carries the same step; a mix of two writes shows as two steps.
    std::string steps;
    // g++ 12 false positive: "literal" + std::string&& inlines basic_string::_M_replace's memcpy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    for (const auto& d : *devices) steps += (steps.empty() ? "" : ",") + d.display_name.substr(0, d.display_name.find(' '));
#pragma GCC diagnostic pop
    out += "devices=" + steps;
  }
  auto key = store.get(kDeviceKey);
  if (!key) out += " key=error";
  else if (!*key) out += " key=none";
  else out += " key=" + std::string(storage::as_text(**key));
  return out;
}

std::vector<network::paired_devices::PairedDevice> devices_of(std::uint64_t step) {
  std::vector<network::paired_devices::PairedDevice> out;
  for (int i = 0; i < 4; ++i) {
    network::paired_devices::PairedDevice d;
    d.id = "dev-" + std::to_string(i);
    // Long enough that the list is stored in several chunks.
    d.display_name = std::to_string(step) + " phone " + std::to_string(i) + std::string(300, 'x');
    d.fingerprint = crypto::hex::encode(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(step)));
    d.last_seen_unix = static_cast<std::int64_t>(step);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: kill_target SERVICE MODEL LOG URL ROUND [finish]\n");
    return 2;
  }
  const std::string service = argv[1];
  const fs::path model = argv[2];
  log_fd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string url = argv[4];
  const std::uint64_t round = std::strtoull(argv[5], nullptr, 10);
  const std::string mode = argc > 6 ? argv[6] : "";
  const bool finish = mode == "finish";
  if (log_fd < 0) return 3;
  log::set_filter("warn");

  storage::SecretServiceEndpoint endpoint;
  endpoint.service = service;
  endpoint.operation_timeout = 2s;
  auto backend = storage::make_secret_backend(endpoint);
  auto state = state::AppState::boot(backend);
  auto& store = *state->secret_store;
  note("boot " + crypto::hex::encode(state->static_keypair->public_key) + " " + pairing_snapshot(store));

  runtime::IoRuntime rt(2);
  auto on_rt = [&](auto task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  };
  auto q = state->download_queue;
  auto job = std::make_shared<downloads::testing::TestJob>();
  job->id_text = kDownloadId;
  job->source = url;
  job->target = model.parent_path() / "downloaded.gguf";
  job->extension = "gguf.part";
  const auto state_file = *downloads::persistence::state_file_path();

  auto restored = on_rt(downloads::persistence::load_from(state_file));
  for (const auto& e : restored)
    on_rt(queue::enqueue_paused(q, e.id, job, {}, e.model_ref, e.kind, e.bytes_downloaded));
  note("restored " + std::to_string(restored.empty() ? -1 : static_cast<long long>(restored[0].bytes_downloaded)));

  auto status = [&]() -> std::optional<queue::SlotStatus> {
    for (auto& [id, s] : on_rt(queue::snapshot(q)))
      if (id == kDownloadId) return s;
    return std::nullopt;
  };

  auto run_in_progress = [&] {
    return on_rt([q]() -> boost::asio::awaitable<bool> { co_return (co_await q->lock())->running; }());
  };
  auto pause_and_confirm = [&] {
    on_rt(queue::pause_running(q));
    // The pause is confirmed once its run has stopped (its last buffer is on disk then, and the count is
    // final) and the state file holds that count.
    for (int i = 0; i < 500; ++i) {
      auto now = status();
      if (now && now->kind == queue::SlotStatus::Kind::Paused && !run_in_progress()) {
        auto kept = on_rt(downloads::persistence::load_from(state_file));
        if (!kept.empty() && kept[0].bytes_downloaded == now->paused_bytes) {
          note("queue paused " + std::to_string(now->paused_bytes));
          return;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  };

  if (mode == "pause") {
    if (restored.empty())
      on_rt(queue::enqueue_with_persist(q, kDownloadId, job, {}, "org/repo:downloaded.gguf", "gguf"));
    else
      on_rt(queue::resume(q, kDownloadId));
    const fs::path part = job->target.string() + ".part";
    while (!fs::exists(part) || fs::file_size(part) < 64 * 1024) std::this_thread::sleep_for(2ms);
    pause_and_confirm();
    for (;;) std::this_thread::sleep_for(1s);
  }

  if (finish) {
    if (fs::exists(job->target)) {
      note("installed already");
      return 0;
    }
    if (restored.empty())
      on_rt(queue::enqueue_with_persist(q, kDownloadId, job, {}, "org/repo:downloaded.gguf", "gguf"));
    else
      on_rt(queue::resume(q, kDownloadId));
    // A finished item leaves the queue.
    std::optional<queue::SlotStatus> s;
    for (int i = 0; i < 6000; ++i) {
      s = status();
      if (!s || s->is_final()) {
        note(fs::exists(job->target) ? "finished with the file" : "finished without the file");
        // The core is torn down with the queue's last writes possibly still in flight on the run time.
        return 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    note("finish timed out: " + std::string(queue::name(*s)));
    return 5;
  }

  for (std::uint64_t step = round * 100000;; ++step) {
    auto settings = config::load();
    settings.active_llm_model_id = "model-" + std::to_string(step);
    if (!config::save(settings)) return 6;
    note("settings " + std::to_string(step));

    auto renamed = llm::server::sidecar::update_sidecar(
        model, [&](std::optional<llm::server::sidecar::ModelSidecar> current) {
          auto record = current.value_or(llm::server::sidecar::ModelSidecar{});
          record.id = model.stem().string();
          record.user_label = "label " + std::to_string(step);
          return std::optional(std::move(record));
        });
    if (!renamed) return 7;
    note("sidecar " + std::to_string(step));

    const std::string key = "key " + std::to_string(step);
    if (!store.put_text(kDeviceKey, key)) return 8;
    if (!network::paired_devices::persist_devices(store, devices_of(step))) return 8;
    note("pairing " + std::to_string(step));

    if (fs::exists(job->target)) continue;
    auto s = status();
    if (!s || s->is_final()) {
      on_rt(queue::enqueue_with_persist(q, kDownloadId, job, {}, "org/repo:downloaded.gguf", "gguf"));
      note("queue started");
    } else if (s->kind == queue::SlotStatus::Kind::Paused) {
      on_rt(queue::resume(q, kDownloadId));
      note("queue resumed");
    } else if (s->kind == queue::SlotStatus::Kind::Downloading) {
      pause_and_confirm();
    }
  }
}
