#pragma once
// The bookkeeping of the phones' image jobs around the record map: whose a job is, which phones are still
// paired, and the clean-ups that keep the map from growing (orphans, expired and oversized finished jobs).
// Every function here that takes the map expects its caller to hold the map's lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "network/job_records.hpp"
#include "storage/secret_store.hpp"

namespace quorva::network::bridge::handlers::image_generate {

using Clock = std::chrono::steady_clock;

// The ids of all paired phones; an unreadable or absent list is empty. Blocks on the key store.
std::set<std::string> paired_device_ids(storage::SecretStore& store);

// Drops each record whose owner is present and not in `paired` and that was last touched at least `age`
// before `now`. Records without an owner stay.
void reap_orphan_image_jobs(job_records::BridgeImageJobs& jobs, const std::set<std::string>& paired,
                            Clock::time_point now, std::chrono::milliseconds age);

// Drops finished (Done or Failed) records last touched at least `expiry` before `now`, then, while the Done
// records hold more than `bytes_cap` image bytes together, the least recently touched Done record.
void expire_finished_image_jobs(job_records::BridgeImageJobs& jobs, Clock::time_point now,
                                std::chrono::milliseconds expiry, std::uint64_t bytes_cap);

// Where a job id stands for a caller: its own record, another device's, or none.
enum class Ownership { own, foreign, none };
Ownership ownership_of(const job_records::BridgeImageJobs& jobs, const job_records::ImageJobKey& key);

// Running records of other owners than `owner` (every record when `owner` is none, and every record without
// owner), saturating at the largest 32-bit value: how many jobs a new job queues behind.
std::uint32_t queue_depth(const job_records::BridgeImageJobs& jobs, const std::optional<std::string>& owner);

}  // namespace quorva::network::bridge::handlers::image_generate
