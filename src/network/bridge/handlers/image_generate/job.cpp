/*
 * Runs one accepted image job from its turn to the delivered image. The task waits for the image
 * lock, decides whether the language model must make room in graphics memory, runs the generator
 * within a time limit and resumes the model before it reports the outcome. Each outcome is
 * recorded first and pushed second, so a phone that misses the push can fetch it with a status
 * request. The lock is held until the task returns, so the next job also waits for this one's
 * delivery and for the deletion of its output file.
 */
#include "network/bridge/handlers/image_generate/job.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>

#include "diagnostics/log.hpp"
#include "image/runner.hpp"
#include "image/runner_io.hpp"
#include "image/vram_swap.hpp"
#include "llm/vram_probe.hpp"
#include "network/bridge/handlers/image_assets/llm_swap.hpp"
#include "network/bridge/handlers/image_generate/delivery.hpp"
#include "network/bridge/handlers/image_generate/job_store.hpp"
#include "network/bridge/handlers/image_generate/progress.hpp"
#include "network/bridge/handlers/image_settings.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "runtime/first_of.hpp"
#include "runtime/blocking.hpp"

namespace quorva::network::bridge::handlers::image_generate::job {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::vram_swap::VramSwapMode;
using job_records::BridgeImageJob;
using delivery::push_generated_image_frames;
using delivery::push_json_within;
using job_records::ImageJobKey;
using job_store::Clock;
using job_store::expire_finished_image_jobs;
using nlohmann::json;
using progress::make_progress_callback;
using progress::ProgressTarget;

// There is no default label, so a compiler can warn when a new reason lacks a case. The return
// after the switch covers a value outside the named ones, which a C++ enum can hold.
std::string_view swap_reason_name(SwapReason reason) {
  switch (reason) {
    case SwapReason::UserForceCoexist: return "UserForceCoexist";
    case SwapReason::UserForceSwap: return "UserForceSwap";
    case SwapReason::AutoEnoughHeadroom: return "AutoEnoughHeadroom";
    case SwapReason::AutoLowVram: return "AutoLowVram";
    case SwapReason::AutoProbeUnknown: return "AutoProbeUnknown";
    case SwapReason::CompanionNeverSwap: return "CompanionNeverSwap";
  }
  return "AutoProbeUnknown";
}

// The rules go from strongest to weakest: companions, then the user's forced mode, then the
// measured memory. Unknown free memory counts as too little. The limit itself is enough: with a
// headroom of 8000 MiB, 7999 free means swap and 8000 means no swap.
SwapDecision decide_swap(VramSwapMode mode, bool companions, std::optional<std::uint64_t> free_mib,
                         std::uint64_t headroom_mib) {
  // With companions only an explicit force_swap suspends the language model. Any other mode leaves
  // it loaded whatever the memory says, so even 100 MiB free against a headroom of 8000 gives no
  // swap.
  if (companions)
    return mode == VramSwapMode::force_swap ? SwapDecision{true, SwapReason::UserForceSwap}
                                            : SwapDecision{false, SwapReason::CompanionNeverSwap};
  if (mode == VramSwapMode::force_coexist) return {false, SwapReason::UserForceCoexist};
  if (mode == VramSwapMode::force_swap) return {true, SwapReason::UserForceSwap};
  if (!free_mib) return {true, SwapReason::AutoProbeUnknown};
  if (*free_mib < headroom_mib) return {true, SwapReason::AutoLowVram};
  return {false, SwapReason::AutoEnoughHeadroom};
}

namespace {

// The job works on a copy, so the settings are not locked for the length of a generation, and a
// change made meanwhile does not alter a run halfway.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// The context refers to the state weakly, so a waiting job does not keep it alive and has to cope
// with finding it gone. The services not named in the fallback keep their default values.
ImageServices services_of(const BridgeRuntimeContext& context) {
  if (auto state = context.state.lock()) return state->image_services();
  // No state (shutting down): an image context of its own.
  return {.image = image::make_context()};
}

// Drops the job's own cancel flag; a newer job under the same key keeps its flag.
asio::awaitable<void> drop_cancel_flag(const BridgeRuntimeContext& context, const ImageJobKey& key,
                                       const std::shared_ptr<std::atomic<bool>>& flag) {
  auto flags = co_await context.generation_cancel_flags->lock();
  // Compared by pointer, because an older and a newer job under one key differ only in their flag.
  if (auto it = flags->find(key); it != flags->end() && it->second == flag) flags->erase(it);
}

// Writes over the running record, and makes a new one if that was removed meanwhile, so the
// outcome is stored either way. Expiry runs after the insertion, so the new image counts towards
// the byte cap at once.
asio::awaitable<void> record_outcome(const BridgeRuntimeContext& context, const ImageJobKey& key,
                                     job_records::BridgeImageJobState state) {
  const auto& limits = endpoints_of(context);
  auto jobs = co_await context.image_jobs->lock();
  const auto now = Clock::now();
  (*jobs)[key] = BridgeImageJob{key.owner_device_id, std::move(state), now};
  expire_finished_image_jobs(*jobs, now, limits.finished_image_job_expiry, limits.finished_image_bytes_cap);
}

// A file that cannot be opened gives none, while an empty one gives an empty vector. Delivery
// treats the latter as zero chunks, (0 + 24576 - 1) / 24576 = 0, and sends just the done frame.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The entry, bounded by the job limit. On time-out the entry is cancelled and awaited to its end (its guards
// kill the runner and wipe the output): none then.
asio::awaitable<std::optional<image::runner::GenerationResult>> generate_within(
    std::chrono::milliseconds limit, image::state::ImageGenerationRequest request, std::optional<std::string> model,
    image::runner::ProgressCallback progress, image::runner::CancelFlag cancel,
    image::runner::GenerationContext generation) {
  // The limit starts here, so neither the wait for the image lock nor the suspending of the
  // language model uses up any of it.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto generating = image::runner::generate_image_with_progress_for_active_cancellable(
      std::move(request), std::move(model), std::move(progress), std::move(cancel), std::move(generation));
  auto raced = co_await runtime::first_of(std::move(generating), timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer, the second of the two raced. The empty result keeps a time-out apart
  // from a generation that ended with an error of its own.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

}  // namespace

// The outcome is on record before the push, which is why the result of the push can be ignored:
// the phone can still ask for the reason. The push has a time limit because the caller holds the
// image lock, and a phone that stopped reading would otherwise block the jobs behind it.
asio::awaitable<void> fail_bridge_image_generation(std::string reason, const BridgeRuntimeContext& context,
                                                   framing::OutboundSender outbound, ImageJobKey key) {
  job_records::BridgeImageJobState failed = job_records::BridgeImageJobFailed{reason};
  co_await record_outcome(context, key, std::move(failed));
  json payload = {{"reason", reason}};
  auto frame = reply::ok(key.job_id, "image_generate_failed", std::move(payload));
  (void)co_await push_json_within(outbound, std::move(frame), endpoints_of(context).image_delivery_push_limit);
}

asio::awaitable<void> run_bridge_image_generation(ImageJob job) {
  const auto& context = job.context;
  const auto& limits = endpoints_of(context);
  const std::uint32_t depth = job.queue_depth;
  // Settings, model and free memory are all read after this wait, so the job goes by what holds
  // when it runs and not by what held when it was accepted.
  auto turn = co_await context.image_generation_lock->lock();

  // Cancelled while it waited: nobody wants the image, so the language model is left alone.
  if (job.cancel && job.cancel->load()) {
    // Nothing has been counted or suspended yet, so the flag is all this exit has to clear up.
    co_await drop_cancel_flag(context, job.key, job.cancel);
    co_await fail_bridge_image_generation(std::string("cancelled"), context, job.outbound, job.key);
    co_return;
  }

  // Jobs still waiting for the lock are not counted. The fetch_sub after the generation is the
  // counterpart, so a return added between the two would have to count down itself.
  context.image_jobs_in_flight->fetch_add(1);
  const auto settings = co_await read_copy(context.settings);
  const auto model = co_await image_settings::bridge_active_image_model_id(context);
  const auto services = services_of(context);

  // Measured before this job suspends anything, so the decision rests on what is free beside a
  // language model that is still loaded.
  const auto free_mib =
      co_await llm::vram_probe::query_nvidia_smi("memory.free", services.llm.gpu_query_timeout, services.llm);
  const auto [headroom, companions] = co_await runtime::blocking([&] {
    return std::pair{image::vram_swap::headroom_mib_for_active(settings.download_paths, model),
                     image::vram_swap::active_image_model_has_companions(settings.download_paths, model)};
  });
  const auto decision = decide_swap(settings.vram_auto_swap_mode, companions, free_mib, headroom);
  if (free_mib)
    log::info(kTarget, "vram swap decision",
              {{"swap", decision.swap},
               {"reason", swap_reason_name(decision.reason)},
               {"free_mib", *free_mib},
               {"headroom_mib", headroom}});
  else
    log::info(kTarget, "vram swap decision",
              {{"swap", decision.swap}, {"reason", swap_reason_name(decision.reason)}, {"headroom_mib", headroom}});

  std::optional<std::string> suspended;
  // Stays empty when no swap was chosen. It is handed to the resume call in either case, so the
  // path after the generation is the same for both.
  if (decision.swap) suspended = co_await image_assets::suspend_llm_for_image(context);

  log::info(kTarget, "bridge image generation starting",
            {{"active_image_model_id", model ? *model : std::string("none")}, {"queue_depth", depth}});
  // Awaited on its own: g++ 12 mishandles temporaries in a full expression that also awaits.
  const auto executor = co_await asio::this_coro::executor;
  ProgressTarget target{job.key, context.image_jobs, job.outbound, depth, std::make_shared<std::atomic<bool>>(false),
                        executor};
  auto progress = make_progress_callback(std::move(target));

  std::optional<image::runner::GenerationResult> outcome;
  // An exception must not get past this point: the language model would stay suspended, the job
  // would stay counted and the phone would get no answer.
  try {
    image::runner::GenerationContext generation{settings, services.runtime, services.llm, services.image};
    outcome = co_await generate_within(limits.image_job_limit, job.request, model, std::move(progress), job.cancel,
                                       std::move(generation));
  } catch (const std::exception& e) {
    log::warn(kTarget, "bridge image generation failed", {{"request_id", job.key.job_id}, {"error", e.what()}});
    // C++ allows no co_await in a catch block, so the exception becomes an ordinary error and the
    // code below does the resuming, recording and reporting. Filling the optional also keeps it
    // from being taken for a time-out.
    outcome = std::unexpected(image::ImageBackendError(image::ImageBackendError::Kind::GenerationFailed));
  }

  // The language model comes back in every outcome before the phone hears of it.
  co_await image_assets::resume_llm_after_image(context, suspended);
  context.image_jobs_in_flight->fetch_sub(1);
  // From here on a cancel finds no flag and answers was_running false, and an image that is
  // finished gets delivered all the same.
  co_await drop_cancel_flag(context, job.key, job.cancel);

  // The outcome has two layers: the outer one is empty after a time-out, the inner one holds
  // either the image or the backend's error. The phone hears generation_failed for a time-out; the
  // separate log line tells what happened.
  if (!outcome) {
    log::warn(kTarget, "image generation timed out", {{"request_id", job.key.job_id}});
    co_await fail_bridge_image_generation("generation_failed", context, job.outbound, job.key);
    co_return;
  }
  if (!*outcome) {
    std::string reason((*outcome).error().token());
    co_await fail_bridge_image_generation(std::move(reason), context, job.outbound, job.key);
    co_return;
  }
  const auto image = std::move(**outcome);
  auto read = co_await runtime::blocking([&] { return read_whole(image.path); });
  // This exit deletes the output as well, so a file that could not be read is not left on disk.
  if (!read) {
    (void)co_await image::runner_io::secure_delete_file(image.path);
    co_await fail_bridge_image_generation("io", context, job.outbound, job.key);
    co_return;
  }
  // The record and the delivery share this one buffer, so a 5 MB image is held once, not twice. It
  // is const because a status request may be sending from it at the same time. Later deliveries
  // use it too, so the file can be deleted however the first one ends.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));
  job_records::BridgeImageJobState done = job_records::BridgeImageJobDone{image.id, image.mime_type, bytes};
  co_await record_outcome(context, job.key, std::move(done));
  // A full delivery does not remove the record. A status request that comes afterwards gets the
  // whole image again, for as long as the record has not been dropped or expired.
  const auto delivered = co_await push_generated_image_frames(job.outbound, job.key.job_id, image.id,
                                                              image.mime_type, bytes, limits.image_delivery_push_limit);
  if (delivered)
    log::info(kTarget, "bridge image delivered", {{"request_id", job.key.job_id}, {"bytes", bytes->size()}});
  else
    log::info(kTarget, "bridge image delivery ended early; the phone can ask for it again",
              {{"request_id", job.key.job_id}, {"error", delivered.error().display()}});
  (void)co_await image::runner_io::secure_delete_file(image.path);
}

}  // namespace quorva::network::bridge::handlers::image_generate::job
