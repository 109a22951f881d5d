// The language-model install: the reference check, the install id, the event payloads and the event
// callback that turns a queued download's events into window events.

#include "ipc/commands/models/install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipc/commands/install_events.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace quorva::ipc::commands::models::install {
namespace {

using nlohmann::json;
using quorva::testing::RecordingAppHandle;
namespace types = ::quorva::downloads::types;
namespace ev = types::event;

// Each row goes through check_reference and must either give exactly the three fields in want or
// be refused as invalid_input. Every refusal, whether for a missing colon, a wrong suffix or the
// hub being off, has the same error kind, so the rows check that kind and not a more precise
// cause.
TEST(InstallReference, AcceptsAndRefusesAsTheCommandDoes) {
  struct Case {
    std::string text;
    bool hub_on;
    std::optional<CheckedReference> want;  // nothing: invalid_input
  };
  // The accepted rows show how the fields are derived. Surrounding whitespace is trimmed from
  // model_ref, the id is that reference with each slash and colon turned into a hyphen, and the
  // name is the part after the last slash of the file path. So "Org/Model-GGUF:sub/dir/model.gguf"
  // gives the id "Org-Model-GGUF-sub-dir-model.gguf" and the name "model.gguf". The suffix matches
  // in either case, and upper case is kept in all three fields.
  const Case cases[] = {
      {"  Org/Model-GGUF:model.Q4_K_M.gguf \t\n", true,
       CheckedReference{"Org/Model-GGUF:model.Q4_K_M.gguf", "Org-Model-GGUF-model.Q4_K_M.gguf", "model.Q4_K_M.gguf"}},
      {"Org/Model-GGUF:sub/dir/model.gguf", true,
       CheckedReference{"Org/Model-GGUF:sub/dir/model.gguf", "Org-Model-GGUF-sub-dir-model.gguf", "model.gguf"}},
      {"Org/Model:MODEL.GGUF", true, CheckedReference{"Org/Model:MODEL.GGUF", "Org-Model-MODEL.GGUF", "MODEL.GGUF"}},
      {"Org/Model-GGUF", true, std::nullopt},             // no colon
      {"Org/Model-GGUF:", true, std::nullopt},            // empty file path
      {"Org/Model-GGUF:model.bin", true, std::nullopt},   // not a GGUF file
      {"Org/Model-GGUF:mo\tdel.gguf", true, std::nullopt},  // a tab inside
      {"Org/Model:a:b.gguf", true, std::nullopt},         // the second colon stays in the file path
      {"Org/Model:../x.gguf", true, std::nullopt},
      {"Org/Mo?del:x.gguf", true, std::nullopt},          // not a repository id
      {"https://hf.co/Org/Model:x.gguf", true, std::nullopt},
      {"Org/Model-GGUF:model.Q4_K_M.gguf", false, std::nullopt},  // hub switched off
      {"", true, std::nullopt},
      {"   ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Dumping the text as JSON quotes it and escapes tabs and newlines, so a failing row that
    // differs only in whitespace can be told apart in the output.
    SCOPED_TRACE(json(c.text).dump());
    const auto got = check_reference(c.text, c.hub_on);
    if (!c.want) {
      // An ASSERT leaves the whole test, not just this row, because error() may be read only when
      // the result holds no value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), IpcError::Kind::invalid_input);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->model_ref, c.want->model_ref);
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->name, c.want->name);
  }
}

TEST(InstallReference, TheLimitIsCountedAfterTrimming) {
  // Blanks around a reference do not count towards its 1,024 bytes.
  const std::string blanks(1500, ' ');
  // The input is 3,010 bytes long: 1,500 blanks on each side of a 10-byte reference. A length
  // check made before trimming would refuse it.
  const auto got = check_reference(blanks + "o/r:m.gguf" + blanks, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->model_ref, "o/r:m.gguf");
}

// Backend errors take two steps to reach a reason: install_error_of turns them into an install
// error, and enqueue_failure turns that into the text the window gets. Different errors may share
// a reason, as not_configured and unreachable do, so a new mapping has to be checked at both
// steps.
TEST(InstallEnqueueFailure, ReasonsByBackendErrorAndTheTargetInUse) {
  const struct {
    llm::BackendError error;
    const char* reason;
  } cases[] = {
      {llm::BackendError::not_configured(), "ollama_unreachable"},
      {llm::BackendError::unreachable("x"), "ollama_unreachable"},
      {llm::BackendError::model_not_found("x"), "model_not_found"},
      {llm::BackendError::model_load_failed("x"), "model_load_failed"},
      {llm::BackendError::unsupported(), "unsupported_model"},
      {llm::BackendError::too_large(), "model_too_large"},
      {llm::BackendError::internal("invalid model reference"), "model_load_failed"},
  };
  for (const auto& c : cases) {
    const auto f = enqueue_failure(operations::models::install_error_of(c.error), "o/r:m.gguf");
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_FALSE(f.hint);
  }
  // A target in use is an install error of its own with no backend error behind it, so it is
  // passed in directly. It is also the one case here with a hint, which names just the file:
  // "o/r:sub/m.Q4.gguf" becomes "m.Q4.gguf", without the repository or the folder.
  const auto in_use = enqueue_failure(operations::models::InstallError::target_in_use, "o/r:sub/m.Q4.gguf");
  EXPECT_EQ(in_use.reason, "io");
  EXPECT_EQ(in_use.hint, "Another download is writing m.Q4.gguf.");
}

TEST(InstallPayloads, KeysInOrderAndAbsentMembersLeftOut) {
  using namespace install_events;
  // The comparison is on the exact text, so reordering keys or adding a space fails it. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the commas inside the
  // braces.
  EXPECT_EQ((InstallQueuedPayload{"i", "o/r:m.gguf", "m.gguf"}.to_json()),
            R"({"id":"i","model_ref":"o/r:m.gguf","name":"m.gguf"})");
  EXPECT_EQ((InstallQueuedPayload{"i", "o/r:m.gguf", std::nullopt}.to_json()), R"({"id":"i","model_ref":"o/r:m.gguf"})");
  EXPECT_EQ((InstallProgressPayload{"i", 5, 10, "downloading", 7}.to_json()),
            R"({"id":"i","downloaded":5,"total":10,"stage":"downloading","bytes_per_second":7})");
  EXPECT_EQ((InstallProgressPayload{"i", 5, 10, std::nullopt, std::nullopt}.to_json()),
            R"({"id":"i","downloaded":5,"total":10})");
  // The byte count is the largest unsigned 64-bit value, which would come out wrong if it passed
  // through a signed integer or a double. The total of 0 is still written, since a member is left
  // out when it is absent, not when it is zero.
  EXPECT_EQ((InstallPausedPayload{"i", 18446744073709551615u, 0}.to_json()),
            R"({"id":"i","downloaded":18446744073709551615,"total":0})");
  EXPECT_EQ((InstallFailedPayload{"i", "io", "h"}.to_json()), R"({"id":"i","reason":"io","hint":"h"})");
  EXPECT_EQ((InstallWarningPayload{"i", "smoke", std::nullopt}.to_json()), R"({"id":"i","reason":"smoke"})");
  // This payload is a bare JSON string and not an object, so a quote inside the id has to be
  // escaped.
  EXPECT_EQ(id_payload("a\"b"), R"("a\"b")");
}

// Holds the arguments of one call to the finish hook, so a test can check what the callback handed
// over on completion.
struct Finished {
  std::string id, model_ref;
  std::filesystem::path target;
  bool want_mmproj = false;
};

// One callback over a recording window; `start` is the last progress it starts from.
struct Harness {
  // The callback's context shares this handle, so the events stay readable here after the context
  // has been moved away.
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::vector<Finished> finished;
  types::JobEventCallback callback;

  // Both defaults suit a fresh download: no bytes saved from an earlier run, and the mmproj
  // wanted.
  explicit Harness(std::uint64_t start = 0, bool want_mmproj = true) {
    CallbackContext c;
    c.app = app;
    c.id = "org-m.gguf";
    c.model_ref = "org/r:m.gguf";
    c.target = "/models/m.gguf";
    c.want_mmproj = want_mmproj;
    // The cells carry the progress the callback remembers between events. Seeding the count stands
    // for a restored entry: with 1234 here, a pause that comes before any progress reports 1234
    // and not 0.
    c.cells->downloaded = start;
    // The hook captures this, so a Harness must not be copied or moved once built, and it must
    // outlive its callback.
    c.finish = [this](std::string id, std::string ref, std::filesystem::path target, bool want) {
      finished.push_back({std::move(id), std::move(ref), std::move(target), want});
    };
    callback = make_event_callback(std::move(c));
  }
  // Renders each recorded event as its name, a space and its payload, in the order sent, so a test
  // can compare a whole run with a list of strings.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
};

// Builds a state event without failure details. Despite its name it is also used for states that
// do not end a job, such as Started and Paused.
ev::State finished(types::JobState s) { return ev::State{s}; }

// The events of a row go through one callback in order, because the result of an event may depend
// on earlier ones. The callback keeps the last progress and a pending hint between calls.
TEST(InstallCallback, MapsEachEventAsTheWindowExpects) {
  using S = types::JobState;
  struct Case {
    const char* label;
    std::uint64_t start;
    std::vector<types::JobEvent> events;
    std::vector<std::string> want;
  };
  // With the defaults, the empty stage and the absent rate must leave their keys out of the
  // payload.
  const auto progress = [](std::uint64_t d, std::uint64_t t, std::string_view stage = {},
                           std::optional<std::uint64_t> rate = std::nullopt) {
    return ev::Progress{d, t, stage, rate};
  };
  // Three rules run through the rows. Progress with a total of 0 is neither sent nor remembered,
  // so a pause after 10 of 0 reports 0 and 0. A hint is used up by the next failure or failed
  // pause, and it also changes a failure's reason from "pull_failed" to "io". A pause that carries
  // a failure takes its byte count from that failure but its total from the last progress: after
  // 40 of 100 with 32 bytes kept, it reports 32 of 100.
  const Case cases[] = {
      {"a total of 0 is dropped", 0, {progress(10, 0, "downloading", 5)}, {}},
      {"progress with stage and rate",
       0,
       {progress(10, 100, "downloading", 5)},
       {R"(model_install:progress {"id":"org-m.gguf","downloaded":10,"total":100,"stage":"downloading","bytes_per_second":5})"}},
      {"progress without stage and rate",
       0,
       {progress(10, 100)},
       {R"(model_install:progress {"id":"org-m.gguf","downloaded":10,"total":100})"}},
      {"a classified write failure, then the failure carries its hint; a second failure does not",
       0,
       {ev::WriteFailureClassified{"Move the folder out of the cloud service.", types::WriteFailureClass::PermissionDenied},
        finished(S::Failed), finished(S::Failed)},
       {R"(model_install:failed {"id":"org-m.gguf","reason":"io","hint":"Move the folder out of the cloud service."})",
        R"(model_install:failed {"id":"org-m.gguf","reason":"pull_failed"})"}},
      {"an empty hint clears the note",
       0,
       {ev::WriteFailureClassified{"x", types::WriteFailureClass::Unknown},
        ev::WriteFailureClassified{"", types::WriteFailureClass::Unknown}, finished(S::Failed)},
       {R"(model_install:failed {"id":"org-m.gguf","reason":"pull_failed"})"}},
      {"a pause before any progress with a total", 0, {progress(10, 0), finished(S::Paused)},
       {R"(model_install:paused {"id":"org-m.gguf","downloaded":0,"total":0})"}},
      {"a pause reports the last progress",
       0,
       {progress(10, 100), progress(40, 100), finished(S::Paused)},
       {R"(model_install:progress {"id":"org-m.gguf","downloaded":10,"total":100})",
        R"(model_install:progress {"id":"org-m.gguf","downloaded":40,"total":100})",
        R"(model_install:paused {"id":"org-m.gguf","downloaded":40,"total":100})"}},
      {"a restored entry paused again reports its saved count", 1234, {finished(S::Paused)},
       {R"(model_install:paused {"id":"org-m.gguf","downloaded":1234,"total":0})"}},
      {"cancel", 0, {finished(S::Cancelled)}, {R"(model_install:failed {"id":"org-m.gguf","reason":"cancelled"})"}},
      {"a failure names its class and the server's wait",
       0,
       {ev::State{S::Failed, types::Failure{types::FailureClass::NotAvailable, std::nullopt, 0}},
        ev::State{S::Failed, types::Failure{types::FailureClass::RateLimited, 30, 0}}},
       {R"(model_install:failed {"id":"org-m.gguf","reason":"pull_failed","failure_class":"not_available"})",
        R"(model_install:failed {"id":"org-m.gguf","reason":"pull_failed","failure_class":"rate_limited","retry_after_secs":30})"}},
      {"a failure's pause stands at the bytes kept, with the last total",
       0,
       {progress(40, 100), ev::State{S::Paused, types::Failure{types::FailureClass::ConnectionLost, std::nullopt, 32}}},
       {R"(model_install:progress {"id":"org-m.gguf","downloaded":40,"total":100})",
        R"(model_install:paused {"id":"org-m.gguf","downloaded":32,"total":100,"failure_class":"connection_lost"})"}},
      {"a pause after a failed rename gives its hint once, at the whole file; a later failure's pause does not",
       0,
       {progress(100, 100, "verifying"),
        ev::WriteFailureClassified{"Permission denied.", types::WriteFailureClass::PermissionDenied},
        ev::State{S::Paused, types::Failure{types::FailureClass::Other, std::nullopt, 100}},
        ev::State{S::Paused, types::Failure{types::FailureClass::ConnectionLost, std::nullopt, 100}}},
       {R"(model_install:progress {"id":"org-m.gguf","downloaded":100,"total":100,"stage":"verifying"})",
        R"(model_install:paused {"id":"org-m.gguf","downloaded":100,"total":100,"hint":"Permission denied.","failure_class":"other"})",
        R"(model_install:paused {"id":"org-m.gguf","downloaded":100,"total":100,"failure_class":"connection_lost"})"}},
      {"resumed from start", 0, {ev::ResumedFromStart{}}, {R"(model_install:resumed_from_start "org-m.gguf")"}},
      {"the run's other states say nothing", 0,
       {finished(S::Started), finished(S::Downloading), finished(S::Verifying)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new harness for each row keeps a remembered count or hint from leaking into the next one.
    Harness h(c.start);
    for (const auto& e : c.events) h.callback(e);
    // Comparing the full list also catches an event that should not have been sent, which is how
    // the rows expecting nothing do their work.
    EXPECT_EQ(h.sent(), c.want);
    // No row contains Completed, the state that starts the finalisation, so the hook must stay
    // unused even after failures and pauses.
    EXPECT_TRUE(h.finished.empty());
  }
}

// Runs with both values of want_mmproj, so a callback that passed a fixed value would fail one of
// the rounds.
TEST(InstallCallback, CompletionStartsTheFinalisationWithTheJobsTargetAndNothingElse) {
  for (bool want : {true, false}) {
    Harness h(0, want);
    h.callback(ev::Progress{100, 100, "verifying", std::nullopt});
    h.callback(finished(types::JobState::Completed));
    // Stops the test before the indexing below when the hook was not called, and also catches a
    // second call.
    ASSERT_EQ(h.finished.size(), 1u);
    EXPECT_EQ(h.finished[0].id, "org-m.gguf");
    EXPECT_EQ(h.finished[0].model_ref, "org/r:m.gguf");
    EXPECT_EQ(h.finished[0].target, "/models/m.gguf");
    EXPECT_EQ(h.finished[0].want_mmproj, want);
    // Completion itself sends no window event; the callback just hands the job to the finish hook.
    EXPECT_EQ(h.sent().size(), 1u);  // the progress only
  }
}

TEST(InstallCallback, LogsTheWriteClassAndTheRestart) {
  // The capture is set up before any event is handled, so that it is in place when the callback
  // writes its log lines.
  quorva::testing::LogCapture logs;
  Harness h;
  h.callback(ev::WriteFailureClassified{"hint", types::WriteFailureClass::DestDirGone});
  h.callback(ev::ResumedFromStart{});
  // The class is logged under its enumerator's name.
  EXPECT_EQ(logs.field_of("write failure classified", "kind"), "DestDirGone");
  // The field holds the length of the id, compared as text: "org-m.gguf" has 10 characters.
  EXPECT_EQ(logs.field_of("resume restarted from byte 0", "id_len"), "10");
}

}  // namespace
}  // namespace quorva::ipc::commands::models::install
