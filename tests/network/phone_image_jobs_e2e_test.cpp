// Phone image jobs end to end: test phones paired over loopback ask for images that the stand-in sd-server
// (warm) or sd-cli makes, receive them in chunks, follow, cancel and fetch them again, while the stand-in
// llama-server is stopped and started around the jobs as the swap mode says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "image/vram_swap.hpp"
#include "network/phone_image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::JobFrames;
using testing::PhoneImageOptions;
using testing::PhoneImageRig;
using testing::StandinPng;
using testing::TestPhone;
using Mode = config::vram_swap::VramSwapMode;
using Clock = std::chrono::steady_clock;

// Tests that never look at the language model pass false; those that pass true still have to call
// start_language_model before a job, as the rig alone leaves it stopped.
PhoneImageOptions image_options(bool language_model = true) {
  PhoneImageOptions o;
  o.standin_dir = testing::standin_dir();
  o.language_model = language_model;
  return o;
}

// A field of a log record as logged; empty when absent.
std::string field(const log::Record& record, std::string_view name) {
  for (const auto& [key, value] : record.fields)
    if (key == name) return value;
  return {};
}

// Gives one entry per matching record, in log order. A record without the field adds an empty
// string instead of being left out, so positions still match the jobs, and comparing the whole
// vector checks the number of records too.
std::vector<std::string> fields_of(const testing::LogCapture& logs, std::string_view message, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& r : logs.with_message(message)) out.push_back(field(r, name));
  return out;
}

// Text for failure messages. A read that timed out can leave a job with no frame, hence the null
// check before the dereference.
std::string dump(const JobFrames& job) { return job.last() != nullptr ? job.last()->dump() : "no frame"; }

// Accepted first, then progress (only the first with "queue_depth", equal to `depth`), then the chunks and
// the done frame, every chunk naming the same image.
void expect_job_shape(const JobFrames& job, const std::string& id, std::uint32_t depth) {
  // ASSERT returns from this helper only, not from the test that called it, so callers still check
  // image() before using it. Here it guards frames[0] and *job.last() below against an empty job.
  ASSERT_TRUE(job.done()) << dump(job);
  EXPECT_EQ(job.frames[0], (json{{"type", "image_generate_accepted"}, {"request_id", id}, {"job_id", id}}));
  const auto progress = job.of_type("image_generate_progress");
  ASSERT_FALSE(progress.empty());
  // The default of -1 stands for a missing key and can't equal the depths the tests pass, 0 and 1,
  // so a first progress frame without the key fails.
  EXPECT_EQ(progress[0].value("queue_depth", -1), static_cast<int>(depth)) << progress[0].dump();
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_FALSE(progress[i].contains("queue_depth"));
  for (const auto& p : progress)
    for (const char* key : {"stage", "step", "total_steps", "percent"}) EXPECT_TRUE(p.contains(key)) << p.dump();
  std::size_t last_progress = 0;
  // The frame count serves as "no chunk seen yet". For accepted, progress, progress, chunk, chunk,
  // done, last_progress ends at 2 and first_chunk at 3. A progress frame between the chunks would
  // raise last_progress to 4 or more and fail the comparison.
  std::size_t first_chunk = job.frames.size();
  for (std::size_t i = 0; i < job.frames.size(); ++i) {
    const auto type = job.frames[i].value("type", "");
    if (type == "image_generate_progress") last_progress = i;
    if (type == "image_generated_chunk" && first_chunk == job.frames.size()) first_chunk = i;
  }
  EXPECT_LT(last_progress, first_chunk);
  const auto& done = *job.last();
  EXPECT_EQ(done["mime_type"], "image/png");
  for (const auto& c : job.of_type("image_generated_chunk")) {
    EXPECT_EQ(c["image_id"], done["image_id"]);
    EXPECT_EQ(c["mime_type"], done["mime_type"]);
    // A chunk carries at most 24576 raw bytes, and base64 turns 3 bytes into 4 characters: 24576 /
    // 3 * 4 = 32768.
    EXPECT_LE(c["data_b64"].get<std::string>().size(), 32768u);
  }
}

// Joins the frames of successive reads of one job in the order they came, so that expect_job_shape
// again finds the accepted frame at index 0. The first argument is a copy, so a loop can assign
// the result back to the variable it passed in.
JobFrames concat(JobFrames a, const JobFrames& b) {
  a.frames.insert(a.frames.end(), b.frames.begin(), b.frames.end());
  return a;
}

TEST(PhoneImageJobsE2E, WarmServerDeliversTheImageAndForceCoexistKeepsTheLanguageModel) {
  PhoneImageRig rig(image_options());
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  rig.pair(phone);
  ASSERT_TRUE(rig.start_language_model(phone));
  // Taken before the job for comparison afterwards: an unchanged pid shows the process was never
  // restarted, which the model path alone can't tell.
  const int llm = rig.llm_pid();
  // The step time goes into the third argument here, for the warm server; the tests that run
  // sd-cli pass theirs in the second.
  rig.image_model("sd15-harbour", {}, {"step_ms=40"});
  ASSERT_TRUE(rig.warm("sd15-harbour"));
  rig.swap_mode(Mode::force_coexist);

  // The request's keys at the top level of the frame, without "request".
  ASSERT_TRUE(phone.send_json({{"type", "generate_image"}, {"request_id", "w1"}, {"prompt", "a lighthouse at dusk"},
                               {"width", 256}, {"height", 320}, {"steps", 4}, {"seed", 42}}));
  const auto job = PhoneImageRig::read_job(phone, "w1");
  expect_job_shape(job, "w1", 0);
  const auto image = job.image();
  ASSERT_TRUE(image);
  const auto png = StandinPng::decode(*image);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 256u);
  EXPECT_EQ(png->height, 320u);
  EXPECT_TRUE(png->is_server_picture(42));
  // Division rounded up: 24576 bytes make one chunk, 24577 make two. A lost or surplus chunk shows
  // here even if the image decodes.
  EXPECT_EQ(job.of_type("image_generated_chunk").size(), (image->size() + 24575) / 24576);

  // One server request and no sd-cli run together show that the warm server made the picture and
  // that there was no fallback or second attempt.
  EXPECT_EQ(rig.sd_server_requests().size(), 1u);
  EXPECT_TRUE(rig.sd_cli_runs().empty());
  // Polled, because the output file may be removed a moment after the phone has read the done
  // frame.
  EXPECT_TRUE(testing::eventually([&] { return rig.output_files() == 0; }));
  EXPECT_EQ(rig.llm_pid(), llm);
  EXPECT_EQ(rig.running_model_path(), rig.chat_model().string());
}

TEST(PhoneImageJobsE2E, SdCliJobWithForceSwapStopsTheLanguageModelAndBringsItBack) {
  PhoneImageRig rig(image_options());
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  rig.pair(phone);
  ASSERT_TRUE(rig.start_language_model(phone));
  const int llm = rig.llm_pid();
  rig.image_model("sd15-cli", {"step_ms=100"});
  rig.activate("sd15-cli");
  rig.swap_mode(Mode::force_swap);

  // Six slow steps keep the job going long enough to look at the stopped language model after the
  // first progress frame and before the image is finished.
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("c1", {{"steps", 6}})));
  // By the first progress the language model is stopped.
  auto head = PhoneImageRig::read_job(phone, "c1", 30s, 2);
  // The last argument of read_job ends the read after two frames, the accepted reply and the first
  // progress. The rest stays unread on the connection for the second read_job, and concat puts the
  // two parts together.
  ASSERT_EQ(head.frames.size(), 2u) << dump(head);
  ASSERT_EQ(head.frames[1].value("type", ""), "image_generate_progress") << head.frames[1].dump();
  EXPECT_EQ(rig.llm_pid(), 0);
  EXPECT_EQ(rig.running_model_path(), std::nullopt);

  const auto job = concat(head, PhoneImageRig::read_job(phone, "c1"));
  expect_job_shape(job, "c1", 0);
  // Back before the phone was told.
  const int back = rig.llm_pid();
  // Not polled: an `eventually` would also pass if the language model came back after the done
  // frame, and that order is what this check rules out.
  EXPECT_NE(back, 0);
  EXPECT_NE(back, llm);
  EXPECT_EQ(rig.running_model_path(), rig.chat_model().string());

  const auto image = job.image();
  ASSERT_TRUE(image);
  EXPECT_TRUE(testing::is_sd_cli_png(*image));
  const auto png = StandinPng::decode(*image);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 256u);
  // The test sends no prompt of its own, so this is the one generate_frame fills in; finding it in
  // the picture shows the prompt reached sd-cli.
  EXPECT_NE(png->parameters.find("a lighthouse at dusk"), std::string::npos) << png->parameters;
  EXPECT_EQ(rig.sd_cli_runs().size(), 1u);
  EXPECT_TRUE(rig.sd_server_requests().empty());
  EXPECT_TRUE(testing::eventually([&] { return rig.output_files() == 0; }));
}

TEST(PhoneImageJobsE2E, AutoModeStopsTheLanguageModelOnlyBelowTheHeadroom) {
  // Declared before the rig, so it is built first and destroyed last and captures records for the
  // rig's whole life.
  testing::LogCapture logs;
  PhoneImageRig rig(image_options());
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  rig.pair(phone);
  ASSERT_TRUE(rig.start_language_model(phone));
  const int llm = rig.llm_pid();
  rig.image_model("sd15-auto", {"step_ms=50"});
  rig.activate("sd15-auto");
  rig.swap_mode(Mode::auto_);
  // Asked from the same code that knows the model's headroom instead of written as a number, so
  // the two values below stay exactly on either side of the boundary if the headroom changes.
  const auto headroom = image::vram_swap::headroom_mib_for_active(rig.paths(), std::string("sd15-auto"));

  // Exactly the headroom free: the language model keeps running.
  rig.free_vram_mib(headroom);
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("enough")));
  const auto kept = PhoneImageRig::read_job(phone, "enough");
  ASSERT_TRUE(kept.done()) << dump(kept);
  EXPECT_EQ(rig.llm_pid(), llm);

  // One MiB less: stopped for the image, started again after it.
  rig.free_vram_mib(headroom - 1);
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("short")));
  auto head = PhoneImageRig::read_job(phone, "short", 30s, 2);
  ASSERT_EQ(head.frames.size(), 2u) << dump(head);
  EXPECT_EQ(rig.llm_pid(), 0);
  const auto swapped = concat(head, PhoneImageRig::read_job(phone, "short"));
  ASSERT_TRUE(swapped.done()) << dump(swapped);
  EXPECT_NE(rig.llm_pid(), 0);
  EXPECT_NE(rig.llm_pid(), llm);
  EXPECT_EQ(rig.running_model_path(), rig.chat_model().string());
  // Free memory equal to the headroom counts as enough, so the comparison must not be strict. Two
  // entries for two jobs also show that the decision is taken once per job.
  EXPECT_EQ(fields_of(logs, "vram swap decision", "reason"),
            (std::vector<std::string>{"AutoEnoughHeadroom", "AutoLowVram"}));
  // Shows that the decisions really used the values set above and not a reading from the machine's
  // own graphics card.
  EXPECT_EQ(fields_of(logs, "vram swap decision", "free_mib"),
            (std::vector<std::string>{std::to_string(headroom), std::to_string(headroom - 1)}));
}

TEST(PhoneImageJobsE2E, ASecondPhoneWaitsItsTurnAndCannotTouchTheFirstPhonesJob) {
  testing::LogCapture logs;
  PhoneImageRig rig(image_options(false));
  ASSERT_TRUE(rig.started());
  TestPhone a;
  TestPhone b;
  // The id returned by pair is the key under which rig.job finds a phone's records, together with
  // the job id.
  const auto a_id = rig.pair(a);
  const auto b_id = rig.pair(b);
  rig.image_model("sd15-queue", {"step_ms=150"});
  rig.activate("sd15-queue");
  rig.swap_mode(Mode::force_coexist);

  // Eight steps at step_ms=150 take about 1.2 s, which leaves phone A's job unfinished while phone
  // B tries to follow it, to cancel it and then to queue its own.
  ASSERT_TRUE(a.send_json(PhoneImageRig::generate_frame("shared", {{"steps", 8}, {"seed", 1}})));
  // Reading one frame makes sure phone A's job is accepted before phone B names it; otherwise
  // phone B's messages could arrive first and find no such job.
  auto a_head = PhoneImageRig::read_job(a, "shared", 30s, 1);
  ASSERT_EQ(a_head.frames.size(), 1u);
  ASSERT_EQ(a_head.frames[0].value("type", ""), "image_generate_accepted");

  // Phone B can neither follow nor cancel phone A's job.
  ASSERT_TRUE(b.send_json({{"type", "image_job_status"}, {"request_id", "s1"}, {"job_id", "shared"}}));
  auto status = b.read_until_type("image_generate_failed");
  ASSERT_TRUE(status);
  // The refusal carries the id of the query, not that of the job asked about, so a phone can match
  // answers to its questions.
  EXPECT_EQ((*status)["request_id"], "s1");
  EXPECT_EQ((*status)["reason"], "not_your_request");
  ASSERT_TRUE(b.send_json({{"type", "cancel_image_generation"}, {"request_id", "shared"}}));
  auto cancel = b.read_until_type("cancel_image_generation_reply");
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["reason"], "not_your_request");

  // Phone B asks for an image under the same id: a job of its own, queued behind phone A's.
  ASSERT_TRUE(b.send_json(PhoneImageRig::generate_frame("shared", {{"steps", 2}, {"seed", 2}})));
  JobFrames a_rest;
  // Phone A is drained on its own thread so that its delivery goes on while phone B is read.
  // a_rest belongs to the thread until join(). No ASSERT may stand between here and the join: it
  // would return from the test with a joinable thread, and its destructor would end the whole
  // program.
  std::thread reader([&] { a_rest = PhoneImageRig::read_job(a, "shared"); });
  JobFrames b_job;
  const auto deadline = Clock::now() + 60s;
  // Reads one frame at a time until the job ends, a read brings nothing or the deadline passes.
  // The deadline is only looked at between reads, so the last read may run past it.
  while (Clock::now() < deadline && !b_job.done() && !b_job.failed()) {
    auto more = PhoneImageRig::read_job(b, "shared", 60s, 1);
    if (more.frames.empty()) break;
    b_job = concat(b_job, more);
  }
  reader.join();
  const auto a_job = concat(a_head, a_rest);
  expect_job_shape(a_job, "shared", 0);
  // Depth 1 counts phone A's job ahead of this one; phone A's own job had nothing before it and
  // reports 0.
  expect_job_shape(b_job, "shared", 1);
  // Phone B's job started only once phone A's image was out, in the desktop's own order of events (two
  // phones' clocks of reading say nothing about it).
  std::vector<std::string> order;
  for (const auto& r : logs.records())
    if (r.message == "bridge image delivered" || r.message == "bridge image generation starting")
      order.push_back(r.message);
  // The min keeps resize from padding a shorter list with empty strings, which would confuse the
  // failure output.
  order.resize(std::min<std::size_t>(order.size(), 3));  // B's own "delivered" may follow its done frame later
  EXPECT_EQ(order, (std::vector<std::string>{"bridge image generation starting", "bridge image delivered",
                                             "bridge image generation starting"}));

  const auto a_png = StandinPng::decode(a_job.image().value_or(""));
  const auto b_png = StandinPng::decode(b_job.image().value_or(""));
  ASSERT_TRUE(a_png && b_png);
  // The comma after the number matters: without it, "Seed: 1" would also match 10 or 12. Different
  // seeds show that neither phone received the other's picture, although both jobs have the same
  // id.
  EXPECT_NE(a_png->parameters.find("Seed: 1,"), std::string::npos) << a_png->parameters;
  EXPECT_NE(b_png->parameters.find("Seed: 2,"), std::string::npos) << b_png->parameters;
  // Both records exist side by side under one job id, so the phone is part of the key. They also
  // outlive the first delivery, which is what lets a phone fetch an image again.
  EXPECT_TRUE(rig.job(a_id, "shared").has_value());
  EXPECT_TRUE(rig.job(b_id, "shared").has_value());
  EXPECT_EQ(fields_of(logs, "bridge image generation starting", "queue_depth"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(fields_of(logs, "vram swap decision", "reason"),
            (std::vector<std::string>{"UserForceCoexist", "UserForceCoexist"}));
}

TEST(PhoneImageJobsE2E, CancelDuringSamplingEndsCancelledWithTheLanguageModelBack) {
  PhoneImageRig rig(image_options());
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  rig.pair(phone);
  ASSERT_TRUE(rig.start_language_model(phone));
  const int llm = rig.llm_pid();
  rig.image_model("sd15-slow", {"step_ms=200"});
  rig.activate("sd15-slow");
  rig.swap_mode(Mode::force_swap);

  // Thirty steps at step_ms=200 would run for about 6 s, so the cancel arrives well before the
  // image could be finished.
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("x1", {{"steps", 30}})));
  JobFrames job;
  // Progress frames of earlier stages don't end the loop: the cancel has to hit a runner that is
  // already sampling. An early failure or 30 s of silence ends the test.
  for (;;) {
    auto more = PhoneImageRig::read_job(phone, "x1", 30s, 1);
    ASSERT_FALSE(more.frames.empty()) << dump(job);
    job = concat(job, more);
    const auto& f = more.frames[0];
    ASSERT_NE(f.value("type", ""), "image_generate_failed") << f.dump();
    if (f.value("type", "") == "image_generate_progress" && f.value("stage", "") == "sampling") break;
  }
  EXPECT_EQ(rig.llm_pid(), 0);
  // The pid is noted while the runner is still at work, so that its death can be checked after the
  // cancel.
  const auto runs = rig.sd_cli_runs();
  ASSERT_EQ(runs.size(), 1u);
  const int runner = runs[0].value("pid", 0);

  ASSERT_TRUE(phone.send_json({{"type", "cancel_image_generation"}, {"request_id", "x1"}}));
  // Reads up to the failure, so the reply to the cancel and the failed frame both land in `rest`;
  // their order is not checked.
  const auto rest = PhoneImageRig::read_job(phone, "x1", 30s);
  ASSERT_TRUE(rest.failed()) << dump(rest);
  EXPECT_EQ(rest.reason(), "cancelled");
  const auto replies = rest.of_type("cancel_image_generation_reply");
  ASSERT_EQ(replies.size(), 1u);
  // Compares the whole object, so an extra key would fail too. An accepted cancel has
  // "was_running" and no "reason", unlike the refusal another phone gets.
  EXPECT_EQ(replies[0], (json{{"type", "cancel_image_generation_reply"}, {"request_id", "x1"}, {"was_running", true}}));
  EXPECT_TRUE(rest.of_type("image_generated_chunk").empty());
  // The language model is back before the phone hears of the failure; the runner is gone.
  EXPECT_NE(rig.llm_pid(), 0);
  EXPECT_NE(rig.llm_pid(), llm);
  EXPECT_EQ(rig.running_model_path(), rig.chat_model().string());
  EXPECT_TRUE(testing::process_dead(runner));
  EXPECT_TRUE(testing::eventually([&] { return rig.output_files() == 0; }));

  // The failure is told once more by a status query, then the record is gone.
  ASSERT_TRUE(phone.send_json({{"type", "image_job_status"}, {"request_id", "q1"}, {"job_id", "x1"}}));
  auto told = phone.read_until_type("image_generate_failed");
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["reason"], "cancelled");
  EXPECT_EQ((*told)["job_id"], "x1");
  ASSERT_TRUE(phone.send_json({{"type", "image_job_status"}, {"request_id", "q2"}, {"job_id", "x1"}}));
  told = phone.read_until_type("image_generate_failed");
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["reason"], "not_found");
}

TEST(PhoneImageJobsE2E, ADeliveryCutMidwayIsSentWholeAgainOnANewConnection) {
  PhoneImageRig rig(image_options(false));
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  const auto id = rig.pair(phone);
  rig.image_model("sdxl-big");
  rig.activate("sdxl-big");
  rig.swap_mode(Mode::force_coexist);

  // 2048 × 2048: about 12 MB, some 500 chunks, more than the sockets hold.
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("big", {{"width", 2048}, {"height", 2048}, {"steps", 1}})));
  JobFrames head;
  // Stops after three chunks and leaves the others unread, so that closing the connection cuts the
  // delivery in the middle.
  while (head.of_type("image_generated_chunk").size() < 3) {
    auto more = PhoneImageRig::read_job(phone, "big", 60s, 1);
    ASSERT_FALSE(more.frames.empty()) << dump(head);
    ASSERT_FALSE(more.failed()) << dump(more);
    head = concat(head, more);
  }
  // At three bytes a pixel the picture has 2048 * 2048 * 3 = 12582912 bytes, which is 512 chunks
  // of 24576. More than 400 means that nearly all of it was still to come when the connection
  // closed.
  EXPECT_GT(head.of_type("image_generated_chunk")[0]["total_chunks"].get<std::size_t>(), 400u);
  const auto key = phone.long_lived_psk();
  phone.close();
  // The record must settle as done in spite of the broken delivery, since the later status query
  // depends on it. A record that is not there yet counts as "not yet" and the polling goes on.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto job = rig.job(id, "big");
        return job && std::holds_alternative<job_records::BridgeImageJobDone>(job->state);
      },
      30s));
  // The output file is gone before the phone comes back, so the second delivery can't depend on
  // it.
  EXPECT_TRUE(testing::eventually([&] { return rig.output_files() == 0; }));

  // The same identity with the key kept from the first connection makes this the same phone to the
  // desktop, without pairing again. A new identity would not own the job.
  TestPhone again(phone.identity());
  ASSERT_TRUE(again.connect("127.0.0.1", rig.h().port));
  ASSERT_TRUE(again.handshake(rig.h().state->static_keypair->public_key, key));
  ASSERT_TRUE(again.send_json({{"type", "image_job_status"}, {"request_id", "again"}, {"job_id", "big"}}));
  // The frames of a second delivery carry the status query's request_id, "again", not the job's
  // id, so that is the id to read by.
  const auto redelivered = PhoneImageRig::read_job(again, "again", 60s);
  ASSERT_TRUE(redelivered.done()) << dump(redelivered);
  // Nothing is generated a second time, so the image comes without progress frames.
  EXPECT_TRUE(redelivered.of_type("image_generate_progress").empty());
  const auto image = redelivered.image();
  ASSERT_TRUE(image);
  EXPECT_TRUE(testing::is_sd_cli_png(*image));
  EXPECT_EQ(StandinPng::decode(*image)->width, 2048u);

  // Delivered again, the record is gone.
  ASSERT_TRUE(again.send_json({{"type", "image_job_status"}, {"request_id", "again2"}, {"job_id", "big"}}));
  const auto gone = again.read_until_type("image_generate_failed");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["reason"], "not_found");
  EXPECT_EQ((*gone)["job_id"], "big");
  again.close();
}

TEST(PhoneImageJobsE2E, AJobCancelledWhileQueuedEndsCancelledWithoutStoppingTheLanguageModel) {
  PhoneImageRig rig(image_options());
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  rig.pair(phone);
  ASSERT_TRUE(rig.start_language_model(phone));
  rig.image_model("sd15-first", {"step_ms=150"});
  rig.activate("sd15-first");
  rig.swap_mode(Mode::force_swap);

  // Both jobs accepted, the first one running; then the second is cancelled while it waits.
  std::map<std::string, JobFrames> jobs;
  // Both jobs share one connection and their frames may interleave, so each frame is filed under
  // its request_id and none is lost while waiting for the other job. Frames without a string id go
  // under the empty key. The condition is tested before each read, so one already met reads
  // nothing; false means that no frame came within 60 s.
  auto read_until = [&](const std::function<bool()>& enough) {
    while (!enough()) {
      auto f = phone.read_json(60s);
      if (!f) return false;
      const auto rid = f->find("request_id");
      jobs[rid != f->end() && rid->is_string() ? rid->get<std::string>() : std::string()].frames.push_back(*f);
    }
    return true;
  };
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("first", {{"steps", 8}})));
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("second")));
  // Waits for both conditions, in whichever order the frames come: the second job is in the queue
  // and the first has left it.
  ASSERT_TRUE(read_until([&] { return !jobs["second"].frames.empty() && !jobs["first"].of_type("image_generate_progress").empty(); }));
  ASSERT_EQ(jobs["second"].frames[0].value("type", ""), "image_generate_accepted");
  ASSERT_TRUE(phone.send_json({{"type", "cancel_image_generation"}, {"job_id", "second"}}));
  ASSERT_TRUE(read_until([&] { return jobs["first"].done() || jobs["first"].failed(); }));
  const auto first = jobs["first"];
  ASSERT_TRUE(first.done()) << dump(first);
  // The baseline for the second job. It has to be taken after the first job, which already
  // replaced the language model's process under force_swap; had the second job been swapped for as
  // well, the pid would change once more.
  const int after_first = rig.llm_pid();
  EXPECT_NE(after_first, 0);

  // The second job's frames may have been read while waiting for the first; they are in the map
  // already, and the condition is then true at once.
  ASSERT_TRUE(read_until([&] { return jobs["second"].done() || jobs["second"].failed(); }));
  const auto second = jobs["second"];
  ASSERT_TRUE(second.failed()) << dump(second);
  EXPECT_EQ(second.reason(), "cancelled");
  EXPECT_TRUE(second.of_type("image_generate_progress").empty());
  // The cancel named the job only by "job_id": its reply carries the id under "request_id".
  const auto replies = second.of_type("cancel_image_generation_reply");
  ASSERT_EQ(replies.size(), 1u);
  // "was_running" is true for a job that was only waiting in the queue, so it doesn't tell whether
  // a runner had started.
  EXPECT_EQ(replies[0]["was_running"], true);
  // Neither stopped nor restarted for an image nobody wants, and no runner started.
  EXPECT_EQ(rig.llm_pid(), after_first);
  EXPECT_EQ(rig.sd_cli_runs().size(), 1u);
}

TEST(PhoneImageJobsE2E, APhoneThatStopsReadingLosesItsDeliveryWithoutHoldingUpTheOthers) {
  auto options = image_options(false);
  // A short limit makes the desktop give up on the phone that doesn't read well within the 25 s
  // allowed for the other phone below.
  options.image_delivery_push_limit = 2s;
  PhoneImageRig rig(options);
  ASSERT_TRUE(rig.started());
  TestPhone a;
  TestPhone b;
  const auto a_id = rig.pair(a);
  rig.pair(b);
  rig.image_model("sdxl-stall", {"step_ms=20"});
  rig.activate("sdxl-stall");
  rig.swap_mode(Mode::force_coexist);

  // Phone A asks for some 12 MB and reads nothing after the accepted reply.
  ASSERT_TRUE(a.send_json(PhoneImageRig::generate_frame("stall", {{"width", 2048}, {"height", 2048}, {"steps", 1}})));
  ASSERT_TRUE(a.read_until_type("image_generate_accepted", 30s));
  // Waits until phone A's image is finished, so that the time measured below is not spent on
  // making it.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto job = rig.job(a_id, "stall");
        return job && std::holds_alternative<job_records::BridgeImageJobDone>(job->state);
      },
      30s));

  const auto sent = Clock::now();
  ASSERT_TRUE(b.send_json(PhoneImageRig::generate_frame("next")));
  const auto next = PhoneImageRig::read_job(b, "next", 40s);
  ASSERT_TRUE(next.done()) << dump(next);
  // The read above allows 40 s, more than this bound, so a job held up for 30 s still completes
  // and is reported here as too slow instead of as missing.
  EXPECT_LT(Clock::now() - sent, 25s);
  EXPECT_TRUE(testing::is_sd_cli_png(next.image().value_or("")));

  // The finished record stayed: phone A gets the whole image on a new connection.
  const auto key = a.long_lived_psk();
  a.close();
  TestPhone again(a.identity());
  ASSERT_TRUE(again.connect("127.0.0.1", rig.h().port));
  ASSERT_TRUE(again.handshake(rig.h().state->static_keypair->public_key, key));
  ASSERT_TRUE(again.send_json({{"type", "image_job_status"}, {"request_id", "again"}, {"job_id", "stall"}}));
  const auto redelivered = PhoneImageRig::read_job(again, "again", 60s);
  ASSERT_TRUE(redelivered.done()) << dump(redelivered);
  EXPECT_TRUE(testing::is_sd_cli_png(redelivered.image().value_or("")));
  again.close();
}

TEST(PhoneImageJobsE2E, AFrameWithoutRequestIdGetsNothing) {
  PhoneImageRig rig(image_options(false));
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  rig.pair(phone);
  rig.image_model("sd15-quiet");
  rig.activate("sd15-quiet");

  // Both layouts are tried, with the prompt inside "request" and at the top level, each without a
  // request_id that an answer could carry.
  ASSERT_TRUE(phone.send_json({{"type", "generate_image"}, {"request", {{"prompt", "a quiet sea"}}}}));
  ASSERT_TRUE(phone.send_json({{"type", "image_generate"}, {"prompt", "a quiet sea"}}));
  // Sent last on the same connection, so an answer to either earlier frame would be expected ahead
  // of the probe's.
  ASSERT_TRUE(phone.send_json({{"type", "image_job_status"}, {"request_id", "probe"}, {"job_id", "none"}}));
  // The probe's answer is the first frame that comes: nothing was said about the two requests.
  const auto first = phone.read_json(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (json{{"type", "image_generate_failed"}, {"request_id", "probe"}, {"job_id", "none"},
                          {"reason", "not_found"}}));
  // That something doesn't happen can't be polled for. The pause gives a wrongly accepted job time
  // to appear among the records or to start a runner before both are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rig.h().state->image_jobs->lock_blocking()->empty());
  EXPECT_TRUE(rig.sd_cli_runs().empty());
}

TEST(PhoneImageJobsE2E, AJobPastItsLimitFailsWithTheRunnerKilledAndTheLanguageModelBack) {
  auto options = image_options();
  // The runner below hangs, so this limit is what has to end the job.
  options.image_job_limit = 2s;
  PhoneImageRig rig(options);
  ASSERT_TRUE(rig.started());
  TestPhone phone;
  rig.pair(phone);
  ASSERT_TRUE(rig.start_language_model(phone));
  rig.image_model("sd15-hang", {"behavior=hang"});
  rig.activate("sd15-hang");
  rig.swap_mode(Mode::force_swap);

  // The clock starts before the request is sent, so the time taken includes the full limit. At
  // least 2 s shows that the job didn't fail early for another reason, and less than 30 s that the
  // limit took effect and not the 60 s of the read.
  const auto sent = Clock::now();
  ASSERT_TRUE(phone.send_json(PhoneImageRig::generate_frame("h1")));
  const auto job = PhoneImageRig::read_job(phone, "h1", 60s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(job.failed()) << dump(job);
  // Running out of time is reported as a failed generation, not as "cancelled", which the phone
  // gets for its own cancel.
  EXPECT_EQ(job.reason(), "generation_failed");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
  EXPECT_NE(rig.llm_pid(), 0);
  EXPECT_EQ(rig.running_model_path(), rig.chat_model().string());
  const auto runs = rig.sd_cli_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Checked once, without polling: the runner must already be dead when the phone hears of the
  // failure. The single run above also shows that the job was not tried again.
  EXPECT_TRUE(testing::process_dead(runs[0].value("pid", 0)));
  EXPECT_TRUE(testing::eventually([&] { return rig.output_files() == 0; }));
}

}  // namespace
}  // namespace quorva::network
