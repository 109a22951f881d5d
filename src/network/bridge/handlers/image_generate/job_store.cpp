/*
 * Prunes, counts and looks up image job records in a map the callers pass in by reference. One
 * clean-up compares owners with a set of paired ids, which another function reads from the key
 * store; the other works on finished records, first by age and then by the image bytes they hold
 * together. The lookups only read the map.
 */
#include "network/bridge/handlers/image_generate/job_store.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "network/paired_devices.hpp"

namespace quorva::network::bridge::handlers::image_generate::job_store {

using job_records::BridgeImageJob;
using job_records::BridgeImageJobDone;
using job_records::BridgeImageJobRunning;
using job_records::BridgeImageJobs;

namespace {

// How long ago `then` was; never negative. A job's last_touched is never the clock's zero (the machine's boot):
// every place that stores a job gives it the clock's now.
Clock::duration since(Clock::time_point now, Clock::time_point then) {
  // A record touched after the caller read `now` gets age zero, so it passes the `>=` tests below
  // only when the limit is zero or less.
  return now > then ? now - then : Clock::duration::zero();
}

bool finished(const BridgeImageJob& job) { return !std::holds_alternative<BridgeImageJobRunning>(job.state); }

// Running and Failed records, and a Done one without a bytes pointer, weigh nothing against the
// cap.
std::uint64_t held_bytes(const BridgeImageJob& job) {
  const auto* done = std::get_if<BridgeImageJobDone>(&job.state);
  return done && done->bytes ? done->bytes->size() : 0;
}

}  // namespace

std::set<std::string> paired_device_ids(storage::SecretStore& store) {
  std::set<std::string> ids;
  auto devices = paired_devices::PAIRED_DEVICES.try_load(store);
  if (!devices) return ids;
  for (const auto& device : *devices) ids.insert(device.id);
  return ids;
}

void reap_orphan_image_jobs(BridgeImageJobs& jobs, const std::set<std::string>& paired, Clock::time_point now,
                            std::chrono::milliseconds age) {
  std::erase_if(jobs, [&](const auto& entry) {
    const auto& job = entry.second;
    // The owner test comes first because the next one dereferences it. With an empty `paired`, age
    // alone decides for owned records.
    return job.owner_device_id && !paired.contains(*job.owner_device_id) && since(now, job.last_touched) >= age;
  });
}

void expire_finished_image_jobs(BridgeImageJobs& jobs, Clock::time_point now, std::chrono::milliseconds expiry,
                                std::uint64_t bytes_cap) {
  std::erase_if(jobs, [&](const auto& entry) {
    return finished(entry.second) && since(now, entry.second.last_touched) >= expiry;
  });
  std::uint64_t total = 0;
  std::vector<BridgeImageJobs::iterator> done;
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (!std::holds_alternative<BridgeImageJobDone>(it->second.state)) continue;
    total += held_bytes(it->second);
    done.push_back(it);
  }
  if (total <= bytes_cap) return;
  std::stable_sort(done.begin(), done.end(),
                   [](const auto& a, const auto& b) { return a->second.last_touched < b->second.last_touched; });
  for (auto it : done) {
    // With a cap of 100 and Done records of 60, 50 and 30 bytes, oldest first, the total of 140
    // drops to 80 after one erase and the rest stay.
    if (total <= bytes_cap) break;
    total -= held_bytes(it->second);
    jobs.erase(it);
  }
}

Ownership ownership_of(const BridgeImageJobs& jobs, const job_records::ImageJobKey& key) {
  // The caller's own record wins even if another owner uses the same job id. Only the exact key is
  // looked up; finding a foreign one takes a scan.
  if (jobs.contains(key)) return Ownership::own;
  const bool foreign = std::ranges::any_of(jobs, [&](const auto& entry) { return entry.first.job_id == key.job_id; });
  return foreign ? Ownership::foreign : Ownership::none;
}

std::uint32_t queue_depth(const BridgeImageJobs& jobs, const std::optional<std::string>& owner) {
  std::uint64_t count = 0;
  for (const auto& [key, job] : jobs) {
    if (!std::holds_alternative<BridgeImageJobRunning>(job.state)) continue;
    if (!owner || !job.owner_device_id || *job.owner_device_id != *owner) ++count;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace quorva::network::bridge::handlers::image_generate::job_store
