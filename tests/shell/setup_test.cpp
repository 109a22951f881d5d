/*
 * Checks the program's set-up hook and the background services it starts, against a fake host, a
 * fake secret store and captured logs. The fixture boots an application state on a temporary home.
 * Host calls and stub services append to one list of steps, so a single comparison proves the
 * order across both. Later tests take a service from SetupServices::standard, or call its task
 * directly, and replace the outside operation with a lambda that records its arguments. Services
 * work in the background, so those tests wait for a log line, a promise or an event before they
 * look at results.
 */
#include "shell/setup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "config/settings.hpp"
#include "crypto/base64.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge_service.hpp"
#include "network/paired_devices.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gguf_writer.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace quorva::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Starts the coroutine on the runtime and blocks the calling thread until it ends; get() also
// rethrows an exception that escaped the coroutine. Call it from the test thread: on a runtime
// worker it would hold up one of the threads the coroutine may need.
template <class T>
T run(runtime::IoRuntime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Notes each call in the caller's list and answers with a preset result, so a test picks an
// outcome by setting a field before run_setup. The list is held by reference, shared with the stub
// services, and must outlive the host.
class RecordingHost final : public SetupHost {
 public:
  explicit RecordingHost(std::vector<std::string>& steps) : steps_(steps) {}

  std::expected<Decorations, std::string> enable_native_decorations() override {
    steps_.push_back("decorations");
    return decorations;
  }
  std::expected<std::filesystem::path, std::string> resource_dir() override {
    steps_.push_back("resource_dir");
    return resources;
  }
  // The specification is kept before the result is returned, so it can be inspected even when the
  // preset answer is a failure.
  std::expected<bool, std::string> create_tray(const TraySpec& spec) override {
    steps_.push_back("tray");
    tray_spec = spec;
    return tray;
  }

  std::expected<Decorations, std::string> decorations = Decorations::enabled;
  std::expected<std::filesystem::path, std::string> resources = std::filesystem::path("/opt/quorva/share");
  // Three outcomes matter here: true is a tray, false is a desktop without one, which set-up
  // survives, and an error makes set-up fail.
  std::expected<bool, std::string> tray = true;
  // Stays empty until create_tray is called, so a value also proves that the call happened.
  std::optional<TraySpec> tray_spec;

 private:
  std::vector<std::string>& steps_;
};

// Gives each test its own home, runtime, state and log capture. Members are built in the order
// they are declared and destroyed in reverse: the home exists before the state boots, and the
// capture comes last, after the boot.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : state_(state::AppState::boot(std::make_shared<testing::FakeSecretStore>())) {}

  SetupContext context() { return SetupContext{runtime_, state_, app_, {}}; }

  // Every service records its name when started.
  SetupServices recording_services() {
    // The order of these assignments has no effect on a test's outcome; the order in which
    // run_setup calls the services is what ends up in steps_.
    SetupServices s;
    // The inner lambda keeps the bare pointer, which is fine for the string literals passed below.
    // The push takes no lock, so these stubs count on being called one after another.
    auto rec = [this](const char* name) { return [this, name](SetupContext&) { steps_.push_back(name); }; };
    s.auto_warm_image = rec("auto_warm_image");
    s.dedupe_paired_devices = rec("dedupe_paired_devices");
    s.restore_paused_downloads = rec("restore_paused_downloads");
    s.kick_background_installs = rec("kick_background_installs");
    s.engine_watcher = rec("engine_watcher");
    s.vram_heartbeat = rec("vram_heartbeat");
    s.bridge_status_publisher = rec("bridge_status_publisher");
    s.host_metrics = rec("host_metrics");
    s.bridge_auto_start = rec("bridge_auto_start");
    s.civitai_sidecar_backfill = rec("civitai_sidecar_backfill");
    s.lora_sidecar_backfill = rec("lora_sidecar_backfill");
    s.model_list_watcher = rec("model_list_watcher");
    return s;
  }

  // Waits for a line a background service logs.
  bool logged(std::string_view message) {
    // Returns as soon as the message is captured, and false if 20 seconds pass without it. Callers
    // should assert on the result before reading what the service left behind.
    return testing::eventually([&] { return logs_.has(message); }, 20s);
  }

  testing::TempHome home_;
  runtime::IoRuntime runtime_{2};
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>();
  std::vector<std::string> steps_;
  testing::LogCapture logs_;
};

TEST_F(SetupTest, RunsItsStepsAndStartsTheServicesInTheFixedOrderWithTheTrayLast) {
  // Without this variable the host is not asked for decorations, and the expected list would have
  // to begin with "resource_dir".
  testing::ScopedEnv titlebar("QUORVA_NATIVE_TITLEBAR", "1");
  RecordingHost host(steps_);
  auto ctx = context();
  ASSERT_TRUE(run_setup(host, ctx, recording_services()));
  // Fifteen steps: two host calls, the twelve services, then the tray. The status publisher stands
  // before the bridge auto-start so that the outcome of that start can be published.
  EXPECT_EQ(steps_, (std::vector<std::string>{
                        "decorations", "resource_dir", "auto_warm_image", "dedupe_paired_devices",
                        "restore_paused_downloads", "kick_background_installs", "engine_watcher", "vram_heartbeat",
                        "bridge_status_publisher", "host_metrics", "bridge_auto_start", "civitai_sidecar_backfill",
                        "lora_sidecar_backfill", "model_list_watcher", "tray"}));
  EXPECT_EQ(state_->app(), app_);
  EXPECT_EQ(state_->image_context->resource_dir.get(), std::filesystem::path("/opt/quorva/share"));
  EXPECT_TRUE(logs_.has("QUORVA_NATIVE_TITLEBAR active: native decorations re-enabled"));

  ASSERT_TRUE(host.tray_spec);
  EXPECT_EQ(host.tray_spec->icon_id, "quorva-tray");
  EXPECT_EQ(host.tray_spec->tooltip, "Quorva Desktop");
  EXPECT_FALSE(host.tray_spec->menu_on_left_click);
  std::vector<std::pair<std::string_view, std::string_view>> items;
  // Copied into pairs so that ids, texts and their order are checked in one comparison. The views
  // point into host.tray_spec, which must not be replaced while items is in use.
  for (auto& i : host.tray_spec->items) items.emplace_back(i.id, i.text);
  EXPECT_EQ(items, (std::vector<std::pair<std::string_view, std::string_view>>{
                       {"tray:show", "Show Quorva"}, {"tray:pair_another_device", "Pair another device"},
                       {"tray:quit", "Quit"}}));

  // The handle is stored once: a second run keeps the first and says so.
  auto other = std::make_shared<testing::RecordingAppHandle>();
  // Same state, different handle: the only way to tell a kept first handle from an overwritten
  // one.
  auto ctx2 = SetupContext{runtime_, state_, other, {}};
  // A default SetupServices has no service set, and run_setup has to pass over the empty ones and
  // still succeed.
  ASSERT_TRUE(run_setup(host, ctx2, SetupServices{}));
  EXPECT_EQ(state_->app(), app_);
  EXPECT_EQ(logs_.count("app handle was already populated"), 1u);
}

// The test for "0" compares the text, not a number, and nothing is trimmed: "00" and a single
// space both count as a request.
TEST(NativeTitlebar, OnlyANonEmptyValueOtherThanZeroAsks) {
  EXPECT_FALSE(native_titlebar_requested(nullptr));
  EXPECT_FALSE(native_titlebar_requested(""));
  EXPECT_FALSE(native_titlebar_requested("0"));
  EXPECT_FALSE(native_titlebar_requested("\xff\xfe"));  // not valid Unicode counts as unset
  EXPECT_TRUE(native_titlebar_requested("1"));
  EXPECT_TRUE(native_titlebar_requested("00"));
  EXPECT_TRUE(native_titlebar_requested(" "));
  EXPECT_TRUE(native_titlebar_requested("true"));
}

TEST_F(SetupTest, TitlebarAndResourceDirectoryProblemsAreLoggedAndTheHookGoesOn) {
  // One row is a value of the variable, the host's answer, whether the host should be asked at
  // all, and the expected log line. The no_window row matters most: the host is asked, cannot
  // comply, and the log stays silent about it.
  struct Case {
    std::optional<std::string> env;
    std::expected<SetupHost::Decorations, std::string> result;
    bool asked;
    const char* log;  // nullptr: nothing about the title bar
  } cases[] = {
      {std::nullopt, SetupHost::Decorations::enabled, false, nullptr},
      {"0", SetupHost::Decorations::enabled, false, nullptr},
      {"", SetupHost::Decorations::enabled, false, nullptr},
      {"1", SetupHost::Decorations::no_window, true, nullptr},
      {"1", std::unexpected(std::string("no X display")),
       true, "QUORVA_NATIVE_TITLEBAR set but set_decorations(true) failed: no X display"},
  };
  for (auto& c : cases) {
    // The list and the capture belong to the fixture and outlive one pass, so the previous row's
    // entries would otherwise count for this one.
    steps_.clear();
    logs_.clear();
    testing::ScopedEnv env("QUORVA_NATIVE_TITLEBAR", c.env);
    RecordingHost host(steps_);
    host.decorations = c.result;
    // The resource directory fails in every row, so each pass also shows that this failure does
    // not stop the hook before the tray.
    host.resources = std::unexpected(std::string("no such directory"));
    auto ctx = context();
    ASSERT_TRUE(run_setup(host, ctx, SetupServices{}));
    // When the host is not asked, the first step is "resource_dir". front() is valid here because
    // a successful run has at least reached the tray.
    EXPECT_EQ(steps_.front() == "decorations", c.asked);
    EXPECT_EQ(steps_.back(), "tray");
    // Counting by prefix catches a title-bar line with unexpected wording too, which looking for
    // the one expected message would miss.
    std::size_t titlebar_lines = 0;
    for (const auto& r : logs_.records())
      if (r.message.starts_with("QUORVA_NATIVE_TITLEBAR")) ++titlebar_lines;
    EXPECT_EQ(titlebar_lines, c.log ? 1u : 0u);
    if (c.log) {
      EXPECT_TRUE(logs_.has(c.log));
    }
    ASSERT_EQ(logs_.count("failed to resolve the resource directory"), 1u);
    EXPECT_EQ(logs_.field_of("failed to resolve the resource directory", "reason"), "no such directory");
  }
}

// The same host and context serve both halves; only the preset tray answer changes, so the
// difference in result comes from that answer alone.
TEST_F(SetupTest, NoTrayIsAWarningButABrokenTrayIsFatal) {
  RecordingHost host(steps_);
  auto ctx = context();
  host.tray = false;
  EXPECT_TRUE(run_setup(host, ctx, SetupServices{}));
  EXPECT_TRUE(logs_.has("no system tray: closing the window quits the application"));

  host.tray = std::unexpected(std::string("menu item failed"));
  auto result = run_setup(host, ctx, SetupServices{});
  ASSERT_FALSE(result);
  // The host's text reaches the caller with "tray: " in front, which tells the failing step.
  EXPECT_EQ(result.error(), "tray: menu item failed");
}

TEST_F(SetupTest, StandardServicesStartOnlyWhatExists) {
  // An operation left out of LaterServices gives an empty service, which tests as false. Callers
  // must check for that before calling one directly.
  const auto none = SetupServices::standard(LaterServices{});
  // Services of subsystems that are not built yet start nothing.
  EXPECT_FALSE(none.auto_warm_image);
  EXPECT_FALSE(none.dedupe_paired_devices);
  EXPECT_FALSE(none.restore_paused_downloads);
  EXPECT_FALSE(none.kick_background_installs);
  EXPECT_FALSE(none.engine_watcher);
  EXPECT_FALSE(none.bridge_auto_start);
  EXPECT_FALSE(none.civitai_sidecar_backfill);
  EXPECT_FALSE(none.lora_sidecar_backfill);
  // Those the core has are always there.
  EXPECT_TRUE(none.vram_heartbeat);
  EXPECT_TRUE(none.host_metrics);
  EXPECT_TRUE(none.model_list_watcher);
  EXPECT_TRUE(none.bridge_status_publisher);

  // The image side's start-up work is there: both weight kicks and both metadata backfills.
  const auto available = LaterServices::available();
  EXPECT_TRUE(available.kick_photomaker_install && available.kick_ip_adapter_install);
  EXPECT_TRUE(available.backfill_civitai_sidecars && available.backfill_lora_sidecars);

  // A later service plugs in through its operation.
  std::promise<void> kicked;
  // Only one of the two weight kicks is filled in. That is enough for kick_background_installs to
  // exist, and the service has to cope with the other being empty.
  LaterServices later;
  auto ctx = context();
  // Runs on a runtime worker while the test thread waits on the promise. It uses ctx and kicked by
  // reference, so both have to stay alive until the wait below is over.
  later.kick_photomaker_install = [&](runtime::IoRuntime* rt, std::shared_ptr<image::ImageContext> image) {
    EXPECT_TRUE(runtime::on_io_worker());  // its install task needs the run time it is called on
    EXPECT_EQ(rt, &ctx.runtime);
    EXPECT_EQ(image, ctx.state->image_context);  // the installs' states are the state's
    kicked.set_value();
  };
  auto services = SetupServices::standard(later);
  ASSERT_TRUE(services.kick_background_installs);
  services.kick_background_installs(ctx);
  EXPECT_EQ(kicked.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(SetupTest, DedupeHoldsThePairedDevicesLockAndLogsOnlyACollapse) {
  testing::FakeSecretStore store;
  std::mutex lock;
  bool held = false;
  dedupe_job(store, lock, [&](storage::SecretStore&) {
    held = !lock.try_lock();
    if (!held) lock.unlock();
    // Three kept and none collapsed: nothing changed, so no line is logged. The second job reports
    // 2 and 1, and its single collapse is enough for the line.
    return DedupeCounts{3, 0};
  });
  EXPECT_TRUE(held);
  EXPECT_FALSE(logs_.has("B-10: deduped paired_devices at boot"));

  dedupe_job(store, lock, [](storage::SecretStore&) { return DedupeCounts{2, 1}; });
  ASSERT_EQ(logs_.count("B-10: deduped paired_devices at boot"), 1u);
  EXPECT_EQ(logs_.field_of("B-10: deduped paired_devices at boot", "kept"), "2");
  EXPECT_EQ(logs_.field_of("B-10: deduped paired_devices at boot", "collapsed"), "1");
}

// The program's own merge, as its set-up starts it: on a list holding two rows of one phone, the older row
// and its key go (the newer takes its place in the list), a row of another phone and an old row without a
// usable fingerprint stay, and the counts are logged.
TEST_F(SetupTest, TheProgramsBootMergeCollapsesDuplicatePhones) {
  namespace paired = network::paired_devices;
  namespace peer_store = network::bridge::handlers::pairing::peer_store;
  // Builds a row with a usable fingerprint by default; the "legacy" row passes version 1 and an
  // empty fingerprint instead.
  auto row = [](std::string id, std::string fingerprint, std::int64_t seen, std::uint32_t version = 2) {
    paired::PairedDevice d;
    d.id = std::move(id);
    d.display_name = "Phone " + d.id;
    d.fingerprint = std::move(fingerprint);
    d.fingerprint_version = version;
    d.last_seen_unix = seen;
    return d;
  };
  auto store = std::make_shared<testing::FakeSecretStore>();
  // "old" (seen at 100) and "new" (seen at 200) share a fingerprint, so "new" wins. The winner is
  // stored last, which shows that the merge goes by the time seen and not by the first row found.
  const std::vector<paired::PairedDevice> rows = {row("old", "AA:AA:AA:AA", 100), row("other", "BB:BB:BB:BB", 50),
                                                  row("legacy", "", 10, 1), row("new", "AA:AA:AA:AA", 200)};
  ASSERT_TRUE(paired::persist_devices(*store, rows));
  // Each row gets a key entry of its own, so a key removed for the wrong device, or left behind
  // for the dropped one, shows up below.
  for (const auto& d : rows) store->set_raw(peer_store::peer_psk_key(d.id), "a2V5");
  // A separate state is needed because the fixture's was booted on another store. The rows and
  // keys are in place before the service runs.
  auto state = state::AppState::boot(store);
  SetupContext ctx{runtime_, state, app_, {}};

  const auto services = SetupServices::standard(LaterServices::available());
  ASSERT_TRUE(services.dedupe_paired_devices);
  services.dedupe_paired_devices(ctx);
  // The merge runs in the background. Its counts are known only once it has finished, so the line
  // that reports them also marks the store as ready to read.
  ASSERT_TRUE(logged("B-10: deduped paired_devices at boot"));
  EXPECT_EQ(logs_.field_of("B-10: deduped paired_devices at boot", "kept"), "3");
  EXPECT_EQ(logs_.field_of("B-10: deduped paired_devices at boot", "collapsed"), "1");
  std::vector<std::string> left;
  for (const auto& d : paired::PAIRED_DEVICES.load(*store)) left.push_back(d.id);
  // The comparison includes order: the rows went in as old, other, legacy, new and are expected
  // back as legacy, new, other.
  EXPECT_EQ(left, (std::vector<std::string>{"legacy", "new", "other"}));
  EXPECT_FALSE(store->raw(peer_store::peer_psk_key("old")));
  for (const char* kept : {"legacy", "other", "new"}) EXPECT_TRUE(store->raw(peer_store::peer_psk_key(kept))) << kept;
}

// The start-up weight installs fetch from the hub: with the hub switched off in the live settings neither
// starts, and the log says why once.
TEST_F(SetupTest, StartUpWeightInstallsFollowTheHubSwitch) {
  constexpr std::string_view kWhy = "start-up weight installs not started: hf_api_enabled is off";
  for (const bool hub_on : {true, false}) {
    SCOPED_TRACE(hub_on ? "hub on" : "hub off");
    logs_.clear();
    // The write access lasts for this statement only, so the service can read the settings
    // afterwards.
    state_->settings->write_blocking()->hf_api_enabled = hub_on;
    // Made anew on each pass, since a promise can be fulfilled only once.
    std::promise<void> both_kicked;
    std::atomic<int> kicks = 0;
    LaterServices later;
    auto kick = [&](runtime::IoRuntime*, std::shared_ptr<image::ImageContext>) {
      // The two kicks may run on different workers, hence the atomic counter. Exactly one of them
      // sees 2, so set_value is called once; a second call would throw.
      if (++kicks == 2) both_kicked.set_value();
    };
    later.kick_photomaker_install = kick;
    later.kick_ip_adapter_install = kick;
    auto ctx = context();
    SetupServices::standard(later).kick_background_installs(ctx);
    if (hub_on) {
      EXPECT_EQ(both_kicked.get_future().wait_for(20s), std::future_status::ready);
      EXPECT_FALSE(logs_.has(kWhy));
    } else {
      // Waiting for the reason first makes the zero below meaningful: the service has reached its
      // decision by then, rather than not having run yet.
      ASSERT_TRUE(logged(kWhy));
      EXPECT_EQ(kicks, 0);
    }
  }

  // The program's own kicks, aimed at a loopback hub: nothing reaches it.
  testing::FakeHub hub;
  // A reference into the state's own image context, so the program's installs would go to the
  // loopback hub if they started.
  auto& places = state_->image_context->endpoints;
  places.weights_hub = hub.origin(testing::FakeHub::Host::hub);
  places.weights_hub_loopback_http = true;
  logs_.clear();
  auto ctx = context();
  // The hub setting is still off from the last pass of the loop; this part depends on that order.
  SetupServices::standard(LaterServices::available()).kick_background_installs(ctx);
  EXPECT_TRUE(logged(kWhy));
  // Two installs are held back but the reason appears once, so the check is made for both together
  // and not inside each kick.
  EXPECT_EQ(logs_.count(kWhy), 1u);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SetupTest, BridgeStatusPublisherSendsOnlyChanges) {
  // The last status sent is kept in the state and not in the publisher, so the comparison can
  // outlast one publisher.
  auto publish = make_bridge_status_publisher(app_, state_->bridge_last_emitted);
  publish(network::ConnectionState::waiting_for_peer, {});
  publish(network::ConnectionState::waiting_for_peer, {});
  publish(network::ConnectionState::connected, {{"d1", "Pixel", 1700000000}, {"d2", "iPhone", 1700000001}});
  const auto events = app_->events();
  // Three calls, two events: the first has nothing earlier to match, the second repeats it and is
  // dropped, the third differs.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "bridge_status:changed");
  auto last = nlohmann::json::parse(events[1].payload);
  EXPECT_EQ(last["state"], "connected");
  // With two peers connected the single display name is that of the first one; the full list
  // travels beside it.
  EXPECT_EQ(last["peer_display_name"], "Pixel");
  EXPECT_EQ(last["peers"].size(), 2u);
}

TEST_F(SetupTest, BridgeAutoStartFollowsTheLiveSettings) {
  struct StartCall {
    std::optional<std::string> bind;
    std::string key;
  };
  std::vector<StartCall> calls;
  std::expected<void, std::string> outcome;
  // A coroutine lambda's captures live in the lambda object, not in the coroutine, so start must
  // stay alive until each task has ended. run() blocks until then, which also makes it safe to
  // read calls without a lock afterwards.
  decltype(LaterServices::start_bridge) start =
      [&](network::BridgeService&, std::optional<std::string> bind, std::string key,
          network::BridgeRuntimeContext) -> asio::awaitable<std::expected<void, std::string>> {
    calls.push_back({std::move(bind), std::move(key)});
    co_return outcome;
  };
  // The write access ends when this lambda returns, before the task under test reads the settings.
  auto set = [&](bool auto_start, std::optional<std::string> bind) {
    auto w = state_->settings->write_blocking();
    w->bridge_auto_start = auto_start;
    w->bridge_bind_address = std::move(bind);
  };

  set(false, "10.0.0.2");
  // With auto-start off, the stored address must not matter: no start is attempted and nothing is
  // logged.
  run(runtime_, bridge_auto_start_task(state_, start));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(logs_.records().empty());

  set(true, "");
  run(runtime_, bridge_auto_start_task(state_, start));
  ASSERT_EQ(calls.size(), 1u);
  // An empty address in the settings means no address, so the start operation gets nullopt and not
  // an empty string.
  EXPECT_EQ(calls[0].bind, std::nullopt);
  // Base64 turns 32 bytes into 44 characters: 11 groups of up to three bytes, four characters
  // each, the last one padded.
  EXPECT_EQ(calls[0].key.size(), 44u);
  EXPECT_EQ(calls[0].key, crypto::base64::encode(state_->static_keypair->public_key));
  EXPECT_TRUE(logs_.has("bridge auto-started at app launch"));

  set(true, " 192.168.1.5");
  outcome = std::unexpected(std::string("address in use"));
  run(runtime_, bridge_auto_start_task(state_, start));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].bind, " 192.168.1.5");  // unchanged, not trimmed
  ASSERT_EQ(logs_.count("bridge auto-start failed"), 1u);
  EXPECT_EQ(logs_.field_of("bridge auto-start failed", "error"), "address in use");
}

// An advertiser that is never there, so the real bridge service runs unadvertised.
class NoAdvertiser final : public network::Advertiser {
 public:
  // Fails on each call; the bridge is still expected to listen without it.
  asio::awaitable<std::expected<void, network::lan::LanError>> start(std::string) override {
    co_return std::unexpected(network::lan::LanError{network::lan::LanError::Kind::unavailable, "no daemon"});
  }
  asio::awaitable<void> stop() override { co_return; }
};

// The program's own bridge start, with the status publisher installed before it: a start on a free port
// listens and is published as waiting for a phone; a start on a taken port is a warning and a published
// "failed", and nothing else stops.
TEST_F(SetupTest, TheProgramsBridgeAutoStartStartsTheBridgeAndPublishesAFailure) {
  // Goes through all events so that the latest status wins, and gives an empty string when none
  // was sent.
  auto status_of_last_event = [&]() -> std::string {
    std::string state;
    for (const auto& e : app_->events())
      if (e.name == "bridge_status:changed") state = nlohmann::json::parse(e.payload).at("state");
    return state;
  };
  auto wait_for_log = [&](std::string_view message) {
    return testing::eventually([&] { return logs_.has(message); }, 5s, 10ms);
  };
  const auto services = SetupServices::standard();
  ASSERT_TRUE(services.bridge_auto_start);
  state_->settings->write_blocking()->bridge_bind_address = "127.0.0.1";
  auto ctx = context();

  // A port someone else holds.
  asio::ip::tcp::acceptor holder(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = holder.local_endpoint().port();
  // The bridge has to be in the state before the publisher and the auto-start run, as both are
  // handed nothing but the context.
  state_->bridge = std::make_shared<network::BridgeService>(
      taken, "test", network::BridgeServiceOptions{{}, std::make_shared<NoAdvertiser>(), {}});
  services.bridge_status_publisher(ctx);
  services.bridge_auto_start(ctx);
  ASSERT_TRUE(wait_for_log("bridge auto-start failed"));
  EXPECT_FALSE(logs_.has("bridge auto-started at app launch"));
  // A missing field becomes an empty string, so the check fails normally instead of throwing.
  EXPECT_NE(logs_.field_of("bridge auto-start failed", "error").value_or("").find("TCP listener failed"),
            std::string::npos);
  // Read without a further wait, so the status must have been published by the time the warning is
  // logged.
  EXPECT_EQ(status_of_last_event(), "failed");
  EXPECT_FALSE(run(runtime_, state_->bridge->is_running()));

  // A free port: the bridge listens there.
  holder.close();
  // A new service on the same port number, now free. The publisher is started again as well,
  // before the auto-start, so that this bridge's changes are reported.
  state_->bridge = std::make_shared<network::BridgeService>(
      taken, "test", network::BridgeServiceOptions{{}, std::make_shared<NoAdvertiser>(), {}});
  services.bridge_status_publisher(ctx);
  services.bridge_auto_start(ctx);
  ASSERT_TRUE(wait_for_log("bridge auto-started at app launch"));
  EXPECT_EQ(status_of_last_event(), "waiting_for_peer");
  const auto listening = run(runtime_, state_->bridge->listening());
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].second.port(), taken);
  asio::ip::tcp::socket client(runtime_.executor());
  boost::system::error_code ec;
  // The overload with an error code reports a refused connection as a failed expectation; the
  // other would throw out of the test.
  client.connect({asio::ip::make_address("127.0.0.1"), taken}, ec);
  EXPECT_FALSE(ec) << ec.message();
  client.close();
  // Waits until the bridge has stopped, so it is not left listening while the fixture is taken
  // down.
  run(runtime_, state_->bridge->stop());
}

TEST_F(SetupTest, AutoWarmReadsTheSettingsFileNotTheLiveCopy) {
  std::vector<std::pair<std::string, std::optional<std::string>>> warmed;
  decltype(LaterServices::warm_active_image) warm =
      [&](std::shared_ptr<runtime::AppHandle>, runtime::PeerBroadcast, std::string id,
          std::optional<std::string> path) -> asio::awaitable<void> {
    warmed.emplace_back(std::move(id), std::move(path));
    co_return;
  };
  // Only the live copy names a model: nothing is warmed or logged.
  state_->settings->write_blocking()->active_image_model_id = "live-only";
  // The task is handed no settings, only the running model's path, so the model id has to come
  // from the file.
  run(runtime_, auto_warm_task(app_, state_->running_model_path, state_->peer_broadcast, warm));
  EXPECT_TRUE(warmed.empty());
  EXPECT_FALSE(logs_.has("boot: auto-warming persisted active image model"));

  auto file = config::load();
  file.active_image_model_id = "";  // present, even empty, goes on
  ASSERT_TRUE(config::save(file));
  *state_->running_model_path->write_blocking() = "/models/a.gguf";
  run(runtime_, auto_warm_task(app_, state_->running_model_path, state_->peer_broadcast, warm));
  ASSERT_EQ(warmed.size(), 1u);
  EXPECT_EQ(warmed[0].first, "");
  // The path comes from the live state although the id comes from the file; the two have different
  // sources on purpose of the task's signature.
  EXPECT_EQ(warmed[0].second, "/models/a.gguf");
  EXPECT_TRUE(logs_.has("boot: auto-warming persisted active image model"));
}

// The program's start-up warm goes through the state's warm routine: a persisted model that no longer
// resolves (with an sd-server present) reaches the phones as warming then idle and the window as failed, with
// the record of the bridge's image settings.
TEST_F(SetupTest, TheProgramsStartUpWarmRunsTheStatesWarmRoutine) {
  const auto program = image::asset_path::image_dir() / "bin" / "sd-server";
  std::filesystem::create_directories(program.parent_path());
  // A script that only exits with 1 is enough: the warm must find an sd-server to get as far as
  // looking up the model, and that lookup is what fails here.
  testing::write_file(program, "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto file = config::load();
  file.active_image_model_id = "gone-model";
  ASSERT_TRUE(config::save(file));
  // Subscribed before the warm starts, so that its first message is not missed.
  auto phones = state_->peer_broadcast.subscribe();

  LaterServices later;
  // The wiring takes a weak pointer to the state, so the stored operation does not keep the state
  // alive.
  later.warm_active_image = warm_through_state(state_);
  const auto services = SetupServices::standard(later);
  ASSERT_TRUE(services.auto_warm_image);
  auto ctx = context();
  services.auto_warm_image(ctx);

  auto failed = [&] {
    for (const auto& e : app_->events())
      if (e.name == "image_model_warm:failed") return true;
    return false;
  };
  // The log line is the warm's last step, after the event and the phones' message.
  const char* kDone =
      "resident image-server warm did not complete (binary absent / timeout) \xE2\x80\x94 CLI lane will be used";
  ASSERT_TRUE(testing::eventually([&] { return logs_.has(kDone); }, 60s, 10ms));
  ASSERT_TRUE(failed());
  EXPECT_TRUE(logs_.has("boot: auto-warming persisted active image model"));
  const auto done = logs_.with_message(kDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "quorva_desktop_lib::network::bridge::handlers::image_settings");
  EXPECT_EQ(testing::LogCapture::field(done[0], "reason"), "model_not_found");
  std::vector<std::string> states;
  // Takes what is already queued and stops at the first empty read. Nothing can be missed, as the
  // warm's last step was waited for above.
  while (auto m = phones.try_receive()) {
    EXPECT_EQ((*m)["model_id"], "gone-model");
    states.push_back((*m)["warm_state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"warming", "idle"}));

  // Once the state is gone the wiring does nothing.
  std::weak_ptr<state::AppState> gone;
  // A weak pointer that never had an owner locks to null, just like one whose state has gone. The
  // temporary callable lives until run() returns, so the coroutine can use it throughout.
  run(runtime_, warm_through_state(gone)(app_, state_->peer_broadcast, "gone-model", std::nullopt));
  EXPECT_FALSE(phones.try_receive());
  EXPECT_EQ(logs_.count(done[0].message), 1u);
}

// A model file with two metadata entries and no more, enough for the watcher to list it.
std::string small_gguf() {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("llama.context_length", testing::gguf::u32(4096));
  return w.bytes();
}

TEST_F(SetupTest, ModelListWatcherSendsTheListWhenItChanges) {
  const auto dir = home_.home() / "models";
  std::filesystem::create_directories(dir);
  state_->settings->write_blocking()->model_dirs = {dir};
  // A 30 ms interval keeps the test short: the 200 ms pauses below leave time for about six ticks
  // in which a wrong event could appear.
  runtime_.spawn(model_list_watcher_task(app_, state_, 30ms));

  // Returns the events even when the wait times out. Callers assert the exact number, so both a
  // missing event and one too many are caught.
  auto wait_events = [&](std::size_t n) {
    testing::eventually([&] { return app_->events().size() >= n; }, 4s, 10ms);
    return app_->events();
  };
  // An empty directory at start: nothing to tell.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app_->events().empty());

  // Written beside the folder, then moved in: a watcher tick must not see a half-written file.
  testing::write_file(home_.home() / "staging.gguf", small_gguf());
  std::filesystem::rename(home_.home() / "staging.gguf", dir / "alpha-7b-Q4_K_M.gguf");
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "model_list_changed");
  auto list = nlohmann::json::parse(events[0].payload);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0]["active"].get<bool>());

  // Unchanged files: no second event. A new active model changes the flags.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app_->events().size(), 1u);
  *state_->active_llm_model_id->write_blocking() = list[0]["id"].get<std::string>();
  events = wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(events[1].payload)[0]["active"].get<bool>());

  // The last model removed: an empty list.
  std::filesystem::remove(dir / "alpha-7b-Q4_K_M.gguf");
  events = wait_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].payload, "[]");
  // Stops the watcher while the handle and the log capture still exist; the fixture destroys both
  // before the runtime.
  runtime_.stop();
}

}  // namespace
}  // namespace quorva::shell
