// The window events as one list (shell::events::window_events), the names the emitters spell, and the
// payloads the writers make, held against their declarations.
#include "shell/events.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "downloads/events.hpp"
#include "image/events.hpp"
#include "image/state/types.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/images/companions.hpp"
#include "ipc/commands/install_events.hpp"
#include "ipc/commands/models/mmproj_events.hpp"
#include "llm/engine.hpp"
#include "llm/engine/status.hpp"
#include "llm/events.hpp"
#include "llm/model_info.hpp"
#include "llm/server/installer.hpp"
#include "llm/vram_heartbeat.hpp"
#include "network/bridge/framing.hpp"
#include "network/bridge/handlers/image_assets/install_frames.hpp"
#include "network/bridge_status_events.hpp"
#include "network/events.hpp"
#include "operations/image_warm.hpp"
#include "runtime/events.hpp"
#include "runtime/pulse.hpp"
#include "storage/json.hpp"
#include "support/declared_events.hpp"

namespace quorva::shell::events {
namespace {

using testing::event_problem;

// The list is checked for repeats by name, for its length and for two events of the shell itself.
// The checks are all EXPECTs, so one run reports every duplicate together with a wrong count.
TEST(WindowEvents, ListsEveryEventOnceWithTheShellsOwn) {
  const auto all = window_events();
  std::set<std::string_view> names;
  // insert().second is false when the name is already in the set, so a second event with the same
  // name fails here and is printed.
  for (const auto& e : all) EXPECT_TRUE(names.insert(e.name()).second) << e.name();
  // The number is pinned by hand: declaring or dropping an event has to change it too. It counts
  // the list's entries, not the distinct names, so a repeated name has to be caught by the loop
  // above.
  EXPECT_EQ(all.size(), 57u);
  EXPECT_TRUE(names.contains(kConfirmQuit.name()));
  EXPECT_TRUE(names.contains(kTrayPairAnotherDevice.name()));
}

// Names some emitters still build or keep on their own: each must be a declared one.
TEST(WindowEvents, NamesTheEmittersSpellAreDeclared) {
  namespace images = ipc::commands::images;
  namespace image_assets = network::bridge::handlers::image_assets;
  // Seven names to start with; each pass of the loop below adds six more, so 19 are looked up.
  // Being a vector, it can hold the same name from two sources, and each copy is checked.
  std::vector<std::string> spelled = {
      std::string(ipc::commands::install_events::kQueued), std::string(ipc::commands::install_events::kProgress),
      std::string(ipc::commands::install_events::kResumedFromStart),
      std::string(ipc::commands::install_events::kPaused), std::string(ipc::commands::install_events::kFailed),
      std::string(ipc::commands::install_events::kDone), std::string(ipc::commands::install_events::kWarning)};
  // Both kinds are run through two separate sources of names: the EventNames that the image
  // commands use and the install_event function of the bridge handlers. One of them drifting from
  // the declarations fails even if the other still agrees.
  for (bool lora : {false, true}) {
    const auto names = images::asset_events::EventNames::for_kind(lora);
    spelled.insert(spelled.end(), {names.progress, names.done, names.failed});
    // Turns the flag into the bridge's own enum, so that both sources are asked about the same
    // kind: true gives lora, false gives image_model.
    const auto kind = lora ? image_assets::AssetKind::lora : image_assets::AssetKind::image_model;
    for (auto step : {image::events::InstallStep::progress, image::events::InstallStep::done,
                      image::events::InstallStep::failed})
      spelled.emplace_back(image_assets::install_event(kind, step));
  }
  // The lookup goes one way: a spelled name has to be declared, but a declared event that is not
  // in `spelled` is not reported here.
  std::set<std::string_view> declared;
  for (const auto& e : window_events()) declared.insert(e.name());
  for (const auto& name : spelled) EXPECT_TRUE(declared.contains(name)) << name;
  // And the image installs' steps are the ones the area lists.
  EXPECT_EQ(images::asset_events::EventNames::for_kind(true).failed,
            image::events::asset_install(true, image::events::InstallStep::failed));
}

// Tests the checker itself, with sound and unsound payloads written by hand. The writers' test
// below relies on event_problem, and a checker that accepted everything would let that test pass
// without proving anything.
TEST(WindowEvents, TheCheckOfAnEmittedEventFindsEachKindOfMismatch) {
  struct Case {
    std::string_view name;
    // JSON text as it would be emitted, so a bare string keeps its own quotes: R"("a")" is the
    // three characters "a".
    std::string_view payload;
    bool sound;
  };
  // Rows for one event differ in little, so a failure points at one rule. For
  // model_install:queued, `name` may be present or absent, a missing `model_ref` is refused, and
  // so is the unknown `label`. model_install:done takes two forms, a string or an object with an
  // id. An empty model list passes because it has no element to check.
  const Case cases[] = {
      {"model_install:queued", R"({"id":"a","model_ref":"o/r"})", true},
      {"model_install:queued", R"({"id":"a","model_ref":"o/r","name":"N"})", true},
      {"model_install:queued", R"({"id":"a"})", false},                                 // a required member missing
      {"model_install:queued", R"({"id":"a","model_ref":"o/r","label":"N"})", false},  // an undeclared member
      {"model_install:done", R"("a")", true},
      {"model_install:done", R"({"id":"a"})", true},
      {"model_install:done", "true", false},  // a form it does not take
      {"model_install:done", "{not json", false},
      {"model_install:finished", R"("a")", false},  // not declared
      {"confirm:quit", "null", true},
      {"confirm:quit", "{}", false},
      {"photomaker_install:done", "true", true},
      {"model_list_changed", "[]", true},
      {"model_list_changed", R"([{"id":"a"}])", false},  // an element without its required members
      {"vram_probe:changed", "3", false},
  };
  // event_problem gives an empty optional for a sound payload. For {"id":"a"} under
  // model_install:queued it holds a problem, so the left side is false and equals `sound`. Which
  // problem was found is not compared.
  for (const auto& c : cases)
    EXPECT_EQ(!event_problem(c.name, c.payload).has_value(), c.sound) << c.name << " " << c.payload;
}

// What the payload writers make, in their fullest and barest forms, against the declarations.
TEST(WindowEvents, PayloadWritersMatchTheirDeclarations) {
  namespace install = ipc::commands::install_events;
  namespace mm = ipc::commands::models::mmproj_events;
  namespace companions = ipc::commands::images::companions;
  namespace framing = network::bridge::framing;
  namespace ev = network::events;
  using llm::engine::status::EngineStage;
  using llm::engine::status::EngineStatus;
  using storage::json::to_compact;

  // The barest model, with just an id set. The three variants below are each copied from it, not
  // from one another, so each shows the effect of its own change alone.
  llm::ModelInfo model;
  model.id = "m";
  llm::ModelInfo from_hub = model;
  from_hub.repo = "o/r";
  llm::ModelInfo unreadable = model;
  unreadable.header_readable = false;
  unreadable.unreadable_reason = "two keys have one name";
  llm::ModelInfo cut = model;
  cut.incomplete = true;
  image::state::ImageRunnerStatus runner;
  runtime::SystemMetricsPayload metrics;
  metrics.vram_used_mb = 1;
  const auto bridge = network::BridgeStatusChangedPayload::from(network::ConnectionState::connected,
                                                                {{"d", "Phone", 1}});
  // Builds the array that the model list event carries by letting each model write itself into one
  // shared writer, so the elements come from ModelInfo::write and not from text made up for the
  // test.
  const auto list = [](const std::vector<llm::ModelInfo>& models) {
    storage::json::Writer w;
    w.begin_array();
    for (const auto& m : models) m.write(w);
    w.end_array();
    return w.take();
  };

  // The spec is held by reference and the payload by value: the writers return temporaries, and
  // their text has to last until the loop at the end.
  struct Case {
    const runtime::EventSpec& spec;
    std::string payload;
  };
  // An event has several rows where its payload can vary: an optional member set and then
  // std::nullopt, or two writers for one event. kInstallProgress, for instance, is made by both
  // install_events and the bridge's framing, and both have to fit the one declaration.
  const Case cases[] = {
      {llm::events::kEngineStatusChanged, EngineStatus::of(true, 100, EngineStage::ready).to_json()},
      {llm::events::kEngineStatusChanged, EngineStatus::failed_with_detail("spawn_failed", "why").to_json()},
      {llm::events::kEngineInstallProgress,
       llm::server::installer::ProgressPayload{40, llm::server::installer::Stage::downloading}.to_json()},
      {llm::events::kVramProbeChanged, llm::vram_heartbeat::window_payload(std::nullopt)},
      {llm::events::kVramProbeChanged, llm::vram_heartbeat::window_payload(512)},
      {llm::events::kModelListChanged, list({model, from_hub, unreadable, cut})},
      {llm::events::kMmprojInstallStarted, mm::MmprojInstallSimplePayload{"m", "p.gguf"}.to_json()},
      {llm::events::kMmprojInstallDone, mm::MmprojInstallSimplePayload{"m", std::nullopt}.to_json()},
      {llm::events::kMmprojInstallProgress, mm::MmprojInstallProgressPayload{"m", 1, 2}.to_json()},
      {llm::events::kMmprojInstallFailed, mm::MmprojInstallFailedPayload{"m", "not_available"}.to_json()},
      {downloads::events::kInstallQueued, install::InstallQueuedPayload{"a", "o/r", std::nullopt}.to_json()},
      {downloads::events::kInstallQueued, install::InstallQueuedPayload{"a", "o/r", "N"}.to_json()},
      {downloads::events::kInstallProgress, install::InstallProgressPayload{"a", 1, 2, "verifying", 3}.to_json()},
      {downloads::events::kInstallProgress, framing::LocalInstallProgress{"a", 1, 2, std::nullopt}.to_json().dump()},
      {downloads::events::kInstallPaused, install::InstallPausedPayload{"a", 1, 2}.to_json()},
      {downloads::events::kInstallPaused, [] {
         // A lambda, because failure_class is assigned after the braces have filled the first four
         // members. With the three-value row above, this covers the pause with and without its
         // extra members.
         install::InstallPausedPayload p{"a", 2, 2, "move it"};
         p.failure_class = "other";
         return p.to_json();
       }()},
      {image::events::kModelInstallPaused, [] {
         install::InstallPausedPayload p{"a", 2, 2, "move it"};
         p.failure_class = "other";
         // The image event is tried with a queue_id as well, which the kInstallPaused rows leave
         // unset.
         p.queue_id = "q";
         return p.to_json();
       }()},
      {downloads::events::kInstallFailed, install::InstallFailedPayload{"a", "io", "disk"}.to_json()},
      {downloads::events::kInstallFailed, framing::LocalInstallFailed{"a", "network"}.to_json().dump()},
      {downloads::events::kInstallWarning, install::InstallWarningPayload{"a", "smoke", std::nullopt}.to_json()},
      {downloads::events::kInstallResumedFromStart, install::id_payload("a")},
      {downloads::events::kInstallDone, install::id_payload("a")},
      {image::events::kModelInstallProgress, install::InstallProgressPayload{"a", 1, 2, std::nullopt, 3}.to_json()},
      {image::events::kLoraInstallProgress, framing::LocalInstallProgress{"a", 1, 2, "downloading"}.to_json().dump()},
      {image::events::kLoraInstallFailed, framing::LocalInstallFailed{"a", "network"}.to_json().dump()},
      {image::events::kFluxCompanionsInstallProgress,
       companions::FluxCompanionProgressPayload{"i", "vae", 1, 2, 3, 4}.to_json()},
      {image::events::kFluxCompanionsInstallDone, companions::FluxCompanionDonePayload{"i", true}.to_json()},
      {image::events::kFluxCompanionsInstallFailed,
       companions::FluxCompanionFailedPayload{"i", "network", "vae", "hint"}.to_json()},
      {image::events::kPhotomakerInstallProgress,
       install::InstallProgressPayload{"photomaker-v1", 1, 2, "downloading", std::nullopt}.to_json()},
      {image::events::kPhotomakerInstallFailed,
       install::InstallFailedPayload{"photomaker-v1", "network", std::nullopt}.to_json()},
      {image::events::kRunnerInstallDone, to_compact(runner)},
      {image::events::kModelWarmProgress, operations::image_warm::progress_payload("m", "warming")},
      {image::events::kModelWarmFailed, operations::image_warm::progress_payload(std::nullopt, "failed")},
      {runtime::events::kSystemMetricsTick, to_compact(metrics)},
      {runtime::events::kRuntimeMetricsChanged, to_compact(runtime::RuntimeMetricsPayload{})},
      {runtime::events::kRuntimeCountersChanged, to_compact(runtime::RuntimeCountersPayload{})},
      {ev::kBridgeStatusChanged, to_compact(bridge)},
      {ev::kPeerRttTick, to_compact(network::PeerRttPayload{7})},
      {ev::kPairingWaiting, ev::PairingWaiting{"qr", "fp", 1, 2}.to_json().dump()},
      {ev::kPairingHandshakeStarted, ev::PairingHandshakeStarted{"192.0.2.7:50000"}.to_json().dump()},
      {ev::kPairingFingerprintReady, ev::PairingFingerprintReady{"d", std::nullopt, "fp"}.to_json().dump()},
      {ev::kPairingDisplayNameReady, ev::PairingDisplayNameReady{"d", "Phone"}.to_json().dump()},
      {ev::kPairingDone, ev::DeviceEvent{"d"}.to_json().dump()},
      {ev::kDeviceOnline, ev::DeviceEvent{"d"}.to_json().dump()},
      {ev::kPairingFailed, ev::PairingFailed{"cancelled"}.to_json().dump()},
      {ev::kPairingRevokedPeerBlocked, ev::PairingRevokedPeerBlocked{"fp"}.to_json().dump()},
  };
  for (const auto& c : cases) {
    // The check is given the name, not the spec, so a spec whose name it does not know fails here
    // too, like model_install:finished in the test above.
    const auto problem = event_problem(c.spec.name(), c.payload);
    // The message is evaluated only when the expectation fails, which is when `problem` holds a
    // value; that is what makes the dereference valid.
    EXPECT_FALSE(problem) << *problem << " in " << c.payload;
  }
}

}  // namespace
}  // namespace quorva::shell::events
