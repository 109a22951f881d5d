/*
 * Takes a phone's requests to generate an image, to ask after a job and to cancel one. Generating
 * validates the request, puts a cancel flag and a running record in place, spawns the job task and
 * then answers accepted; the task later replaces the record with its outcome. A status request
 * reads that record and reports the outcome or sends the image again, dropping the record only
 * after its push succeeded. Cancelling just raises the shared flag and leaves the task to act on
 * it. Flags and records have separate locks, taken here one after the other, not nested.
 */
#include "network/bridge/handlers/image_generate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

#include "diagnostics/log.hpp"
#include "image/catalog.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::network::bridge::handlers::image_generate {

namespace asio = boost::asio;
using job_records::BridgeImageJob;
using job_records::BridgeImageJobDone;
using job_records::BridgeImageJobFailed;
using job_records::BridgeImageJobRunning;
using job_records::ImageJobKey;
using nlohmann::json;

namespace {

// A missing key and a value that is not a string both give none, so a job_id sent as the number 7
// ends as invalid_input instead of an exception.
std::optional<std::string> text_of(const json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The lock is let go on return, so the caller can validate against the copy and push replies
// without holding up a writer.
template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

// Removes a reported record, unless a newer job under the same key took its place meanwhile.
asio::awaitable<void> drop_reported(const BridgeRuntimeContext& context, const ImageJobKey& key) {
  auto jobs = co_await context.image_jobs->lock();
  // The records were unlocked during the push, so the key is looked up afresh: the record may be
  // gone by now.
  if (auto it = jobs->find(key); it != jobs->end() && !std::holds_alternative<BridgeImageJobRunning>(it->second.state))
    jobs->erase(it);
}

}  // namespace

asio::awaitable<framing::Result<>> handle_generate_image(router::Request request) {
  // The request id becomes the job id and half of the record's key, so no job can exist without
  // one.
  if (!request.request_id) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  const auto& frame = request.frame;
  // The fields may sit under "request" or directly in the frame. Once "request" is present it
  // alone counts: if it is not an object the request is refused, whatever else the frame holds.
  const json& body = frame.contains("request") ? frame.at("request") : frame;
  if (!body.is_object()) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  auto read = storage::json::read_value(body, image::state::ImageGenerationRequest::read);
  if (!read) co_return std::unexpected(framing::BridgeServerError::malformed_json());
  auto generation = std::move(*read);
  const auto& job_id = *request.request_id;

  log::info(kTarget, "image generation request received",
            {{"request_id", job_id},
             {"face_ref_attached", generation.face_ref_b64.has_value()},
             {"face_ref_sha", generation.face_ref_blob_sha ? generation.face_ref_blob_sha->substr(0, 12)
                                                          : std::string("none")},
             {"reference_image_attached", generation.reference_image_b64.has_value()}});

  // This checks the settings of the moment. The job task reads them again when its turn comes, so
  // a change made while it waits applies to the run without passing through here.
  const auto settings = co_await read_copy(request.context.settings);
  if (auto valid = image::catalog::validate_generation_request(settings, generation); !valid)
    co_return co_await framing::push_json(
        request.outbound, reply::err_reason(request.request_id, "image_generate_failed", valid.error().token()));

  // The job is on record, with its cancel flag, before the phone hears it was accepted: a status or cancel
  // the phone sends on the answer finds it. The depth is the other phones' jobs ahead of this one, counted
  // as it joins them: counted later, by the job task, it could take in a job accepted after this one. The
  // task starts under the same lock, so jobs line up for their turn in the order they were recorded, and
  // before the answer goes out, so a job another phone sends on hearing of this one starts behind it.
  const ImageJobKey key{request.device_id, job_id};
  // Shared by the map, the task and this handler, so the task still sees it raised after the map
  // entry has been removed or replaced.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto flags = co_await request.context.generation_cancel_flags->lock();
    (*flags)[key] = cancel;
  }
  // Built before the spawn: g++ 12 mishandles temporaries in a full expression that also awaits.
  const auto executor = co_await asio::this_coro::executor;
  {
    auto jobs = co_await request.context.image_jobs->lock();
    const std::uint32_t depth = queue_depth(*jobs, key.owner_device_id);
    (*jobs)[key] = BridgeImageJob{request.device_id, BridgeImageJobRunning{}, Clock::now()};
    ImageJob job{request.context, request.outbound, key, std::move(generation), cancel, depth};
    // Nobody awaits the task, and asio::detached drops an exception that leaves it, so the task
    // has to record and report its own failures.
    asio::co_spawn(executor, run_bridge_image_generation(std::move(job)), asio::detached);
  }

  json accepted = {{"job_id", job_id}};
  auto pushed = co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, "image_generate_accepted", std::move(accepted)));
  // The phone is gone before it heard of the job: the job ends as cancelled, before its turn or at it.
  if (!pushed) cancel->store(true);
  co_return pushed;
}

asio::awaitable<framing::Result<>> handle_image_job_status(router::Request request) {
  const auto& context = request.context;
  const auto& limits = endpoints_of(context);
  const auto job_id = text_of(request.frame, "job_id");
  if (!job_id)
    co_return co_await framing::push_json(request.outbound,
                                          reply::err_reason(request.request_id, "image_generate_failed", "invalid_input"));

  // Read before the records are locked, so the time the store takes does not block the other jobs.
  std::set<std::string> paired;
  if (context.secret_store)
    paired = co_await runtime::blocking([&] { return paired_device_ids(*context.secret_store); });

  const ImageJobKey key{request.device_id, *job_id};
  // Copied out under the lock so that the pushes below run without it; a phone that reads slowly
  // then stalls only its own request. It stays empty when no record is left under the key.
  std::optional<job_records::BridgeImageJobState> state;
  {
    auto jobs = co_await context.image_jobs->lock();
    const auto now = Clock::now();
    // Both clean-ups come before the lookup, so a record they remove is answered as not_found and
    // not delivered one last time.
    reap_orphan_image_jobs(*jobs, paired, now, limits.orphan_image_job_age);
    expire_finished_image_jobs(*jobs, now, limits.finished_image_job_expiry, limits.finished_image_bytes_cap);
    const auto owner = ownership_of(*jobs, key);
    if (owner == Ownership::foreign) {
      // Released by hand, because the guard would otherwise keep the records locked until the push
      // has finished.
      jobs.unlock();
      log::warn(kTarget, "image_job_status refused: not_your_request", {{"job_id", *job_id}});
      co_return co_await framing::push_json(
          request.outbound, reply::err_reason(request.request_id, "image_generate_failed", "not_your_request"));
    }
    if (owner == Ownership::own) {
      auto& job = jobs->at(key);
      job.last_touched = now;
      state = job.state;
    }
  }

  if (!state) {
    // Built with reply::ok so that the payload can carry the job_id beside the reason; the frame
    // type is what tells the phone of the failure.
    json payload = {{"job_id", *job_id}, {"reason", "not_found"}};
    co_return co_await framing::push_json(request.outbound,
                                          reply::ok(request.request_id, "image_generate_failed", std::move(payload)));
  }
  if (const auto* running = std::get_if<BridgeImageJobRunning>(&*state)) {
    // A job is recorded without progress, so the phone reads null here until a first report has
    // been stored.
    json payload = {{"job_id", *job_id},
                    {"state", "running"},
                    {"progress", running->progress ? *running->progress : json(nullptr)}};
    co_return co_await framing::push_json(request.outbound,
                                          reply::ok(request.request_id, "image_job_status_reply", std::move(payload)));
  }
  if (const auto* failed = std::get_if<BridgeImageJobFailed>(&*state)) {
    json payload = {{"job_id", *job_id}, {"reason", failed->reason}};
    auto pushed = co_await framing::push_json(
        request.outbound, reply::ok(request.request_id, "image_generate_failed", std::move(payload)));
    // After a failed push the record stays, so the phone can ask again and still learn the reason.
    if (pushed) co_await drop_reported(context, key);
    co_return pushed;
  }
  // The copied state shares ownership of the image bytes, so they outlive the record if it expires
  // while the chunks are going out.
  const auto& done = std::get<BridgeImageJobDone>(*state);
  auto pushed = co_await push_generated_image_frames(request.outbound, request.request_id, done.image_id,
                                                     done.mime_type, done.bytes, limits.image_delivery_push_limit);
  if (pushed) co_await drop_reported(context, key);
  co_return pushed;
}

asio::awaitable<framing::Result<>> handle_cancel_image_generation(router::Request request) {
  const auto& context = request.context;
  // The request id goes first and job_id is only the fallback: a frame with request id "a" and
  // job_id "b" cancels "a".
  auto id = request.request_id ? request.request_id : text_of(request.frame, "job_id");
  if (!id)
    co_return co_await framing::push_json(
        request.outbound, reply::err_reason(request.request_id, "cancel_image_generation_reply", "invalid_input"));

  const ImageJobKey key{request.device_id, *id};
  {
    auto jobs = co_await context.image_jobs->lock();
    // The key holds the asking phone's own device id, so the flag lookup below could not reach
    // another phone's job anyway. This check makes the answer not_your_request instead of
    // was_running false.
    if (ownership_of(*jobs, key) == Ownership::foreign) {
      jobs.unlock();
      log::warn(kTarget, "cancel_image_generation refused: not_your_request", {{"target_id", *id}});
      co_return co_await framing::push_json(
          request.outbound,
          reply::err_reason(request.request_id, "cancel_image_generation_reply", "not_your_request"));
    }
  }
  bool was_running = false;
  {
    auto flags = co_await context.generation_cancel_flags->lock();
    // The flag is in the map from before acceptance until the task drops it, so was_running is
    // also true for a job still waiting for its turn, and again for a repeated cancel. The entry
    // is left for the task to remove.
    if (auto it = flags->find(key); it != flags->end()) {
      (void)it->second->exchange(true);
      was_running = true;
    }
  }
  {
    auto jobs = co_await context.image_jobs->lock();
    // Only the time changes: the record goes on saying running until the task has seen the flag
    // and written the outcome.
    if (auto it = jobs->find(key); it != jobs->end()) it->second.last_touched = Clock::now();
  }
  log::info(kTarget, "image generation cancel requested", {{"request_id", *id}, {"was_running", was_running}});
  json payload = {{"request_id", *id}, {"was_running", was_running}};
  co_return co_await framing::push_json(
      request.outbound, reply::ok(request.request_id, "cancel_image_generation_reply", std::move(payload)));
}

}  // namespace quorva::network::bridge::handlers::image_generate
