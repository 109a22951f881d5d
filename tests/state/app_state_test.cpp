#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "diagnostics/log.hpp"
#include "network/bridge_service.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

namespace quorva::state {
namespace {

using testing::FakeSecretStore;
using testing::RecordingAppHandle;
using testing::TempHome;

// Runs a coroutine to completion on a private run time.
template <class T>
T run(runtime::IoRuntime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

TEST(Boot, FirstAndSecondStartShareTheIdentity) {
  TempHome home;
  auto store = std::make_shared<FakeSecretStore>();
  store->set_raw("wg_static_v1", "old");
  store->set_raw("yggdrasil_static_v1", "old");
  auto first = AppState::boot(store);
  EXPECT_FALSE(store->raw("wg_static_v1"));
  EXPECT_FALSE(store->raw("yggdrasil_static_v1"));
  EXPECT_EQ(first->mdns_suffix.size(), 12u);
  EXPECT_EQ(first->bridge->instance_name(), "quorva-desktop-" + first->mdns_suffix);
  EXPECT_EQ(first->bridge->port(), 11436);
  auto second = AppState::boot(store);
  EXPECT_EQ(second->static_keypair->public_key, first->static_keypair->public_key);
  EXPECT_EQ(second->mdns_suffix, first->mdns_suffix);
}

TEST(Boot, LiveCopiesAndInitialCells) {
  TempHome home;
  auto settings = config::DesktopSettings::defaults();
  settings.backend_port = 4242;
  settings.active_llm_model_id = "qwen";
  settings.require_attested_clients = true;
  settings.active_runtime_config.context_length = 4096;
  ASSERT_TRUE(config::save(settings));
  auto s = AppState::boot(std::make_shared<FakeSecretStore>());
  EXPECT_EQ(s->bridge->port(), 4242);
  EXPECT_EQ(*s->active_llm_model_id->try_read().value(), "qwen");
  EXPECT_FALSE(*s->active_image_model_id->try_read().value());
  EXPECT_TRUE(s->require_attested_clients->load());
  EXPECT_EQ(s->active_runtime->try_read().value()->context_length, 4096u);
  EXPECT_FALSE(*s->active_sampling->try_read().value());
  auto status = *s->engine_status->try_read().value();
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.stage, llm::engine::status::EngineStage::probing);
  EXPECT_EQ(*s->hardware_choice.try_read().value(), HardwareChoice::auto_);
  EXPECT_EQ(s->peer_broadcast.receiver_count(), 0u);
  EXPECT_EQ(s->peer_broadcast.send(nlohmann::json{{"type", "x"}}), 0u);  // nobody listening; still usable
  EXPECT_FALSE(s->app());
}

TEST(Boot, ReconcilesModelDirectories) {
  struct Case {
    std::vector<std::string> dirs;  // "$" stands for the download root
    std::string root;               // empty: the default root
    bool changed;
  } cases[] = {
      {{"$"}, "", false},
      {{"/elsewhere", "$/"}, "", false},
      {{"/elsewhere"}, "", true},
      {{}, "", true},
      {{"/a/b"}, "/a//b/./", false},
      {{"/a/b/../b"}, "/a/b", true},
      {{"/A/B"}, "/a/b", true},
      {{"/x"}, "@empty", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    auto settings = config::DesktopSettings::defaults();
    const std::string root = c.root == "@empty" ? "" : c.root.empty() ? settings.download_paths.llm.string() : c.root;
    settings.download_paths.llm = root;
    settings.model_dirs.clear();
    for (auto d : c.dirs) {
      if (d.starts_with("$")) d = settings.download_paths.llm.string() + d.substr(1);
      settings.model_dirs.push_back(d);
    }
    ASSERT_TRUE(config::save(settings));
    const auto before = testing::read_file(config::settings_path());
    auto s = AppState::boot(std::make_shared<FakeSecretStore>());
    auto live = *s->settings->try_read().value();
    if (c.changed) {
      ASSERT_EQ(live.model_dirs.size(), c.dirs.size() + 1);
      EXPECT_EQ(live.model_dirs.front(), root);
      EXPECT_EQ(config::load().model_dirs, live.model_dirs);
    } else {
      EXPECT_EQ(live.model_dirs, settings.model_dirs);
      EXPECT_EQ(testing::read_file(config::settings_path()), before);  // nothing saved
    }
  }
}

// A run killed between a write and its rename left its temporary file: the next start removes it, but only
// where the program writes, under the name of a file it writes there. Files of the same form that are the
// user's (in a model folder the user added, a download folder) stay, whatever their age.
TEST(Boot, RemovesOnlyTheTemporariesOfItsOwnInterruptedWrites) {
  TempHome home;
  auto settings = config::DesktopSettings::defaults();
  const auto added = home.home() / "My Models";
  settings.model_dirs.push_back(added);
  ASSERT_TRUE(config::save(settings));
  const auto models = settings.model_dirs.front();
  const auto images = settings.download_paths.image;
  const auto queue = home.home() / ".config" / "Quorva";
  const auto engine = home.app_data() / "llama";
  // The models whose sidecars may be half-written: a hub install writes one while its model is still the
  // part file. A link at a part file's name, or a name of another form, is no model of the program's.
  for (const auto& m : {models / "qwen.gguf", added / "mine.GGUF", models / "tiny.gguf.part", models / "draft.gguf.partial"})
    testing::write_file(m, "GGUF");
  std::filesystem::create_symlink(models / "qwen.gguf", models / "linked.gguf.part");

  const struct {
    std::filesystem::path path;
    bool ours;
  } files[] = {
      {home.app_data() / "settings.json.4242.3.tmp", true},
      {home.app_data() / "ui-state.json.4242.4.tmp", true},  // a page's store
      {home.app_data() / "notes.tmp", false},
      {home.app_data() / "settings.json.bak", false},
      {engine / "llama-server.pid.json.77.2.tmp", true},
      {engine / "llama-server.77.2.tmp", false},
      {queue / "downloads-state.json.31.0.tmp", true},
      {queue / "x.2024.1.tmp", false},
      {models / "qwen.json.77.0.tmp", true},
      {models / "qwen.quorva-tools.jinja.77.1.tmp", true},
      {models / "qwen.gguf.json.77.0.tmp", false},  // not a name the program writes
      {models / "notes.json.3.4.tmp", false},       // no notes.gguf beside it
      {models / "x.2024.1.tmp", false},
      {models / "tiny.json.77.5.tmp", true},     // beside its model's part file
      {models / "linked.json.77.6.tmp", false},  // a link is not the program's part file
      {models / "draft.json.77.7.tmp", false},   // "draft.gguf.partial" is no part file
      {added / "report.2024.1.tmp", false},
      {added / "holiday.2023.12.tmp", false},
      {added / "draft.1.1.tmp", false},
      {added / "x.2024.1.tmp", false},
      {added / "mine.json.5.6.tmp", true},
      {added / "photo.quorva-defaults.json.8.2.tmp", true},
      {images / "sd.quorva-meta.json.3.3.tmp", true},
      {images / "sd.image_overrides.json.3.4.tmp", true},
      {images / "x.2024.1.tmp", false},
  };
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::size_t ours = 0;
  for (const auto& f : files) {
    testing::write_file(f.path, "{\"half\":");
    std::filesystem::last_write_time(f.path, old);
    ours += f.ours ? 1 : 0;
  }
  std::vector<std::string> lines;
  diagnostics::log::set_capture_hook([&](const diagnostics::log::Record& r) {
    if (r.message.find("stale temporary") == std::string::npos) return;
    for (const auto& [k, v] : r.fields) lines.push_back(k + "=" + v);
  });
  auto s = AppState::boot(std::make_shared<FakeSecretStore>());
  diagnostics::log::set_capture_hook(nullptr);
  for (const auto& f : files) {
    if (f.ours) EXPECT_FALSE(std::filesystem::exists(f.path)) << f.path;
    else EXPECT_EQ(testing::read_file(f.path), "{\"half\":") << f.path;
  }
  EXPECT_EQ(lines, std::vector<std::string>{"count=" + std::to_string(ours)});
}

// The window asks for what the start found once its page is up: boot keeps it.
TEST(Boot, KeepsWhatADamagedSettingsFileCostForTheWindow) {
  TempHome home;
  testing::write_file(config::settings_path(),
                      R"({"backend_port": 4343, "autostart": false, "locale": "de", "hf_api_enabled": "no"})");
  auto s = AppState::boot(std::make_shared<FakeSecretStore>());
  const auto& notice = *s->settings_notice;
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->reset_keys, std::vector<std::string>{"hf_api_enabled"});
  ASSERT_TRUE(notice->kept_as);
  EXPECT_TRUE(std::filesystem::exists(*notice->kept_as));
  EXPECT_EQ(s->bridge->port(), 4343);
  EXPECT_EQ(s->settings->try_read().value()->locale, "de");

  TempHome clean;
  auto fine = AppState::boot(std::make_shared<FakeSecretStore>());
  EXPECT_FALSE(*fine->settings_notice);
}

TEST(BridgeContext, SharesCellsBothWays) {
  TempHome home;
  runtime::IoRuntime rt(2);
  auto s = AppState::boot(std::make_shared<FakeSecretStore>());
  auto ctx = s->bridge_runtime_context();
  run(rt, [&]() -> boost::asio::awaitable<void> {
    **(co_await s->active_llm_model_id->write()) = "from-state";
    co_return;
  }());
  EXPECT_EQ(**ctx.active_llm_model_id->try_read().value(), "from-state");
  ctx.llm_unloaded->store(true);
  EXPECT_TRUE(s->llm_unloaded->load());
  EXPECT_FALSE(ctx.status_reporter);
  EXPECT_EQ(ctx.static_keypair, s->static_keypair);

  auto receiver = s->peer_broadcast.subscribe();
  EXPECT_EQ(ctx.peer_broadcast.send(nlohmann::json{{"type", "hello"}}), 1u);
  auto got = receiver.try_receive();
  ASSERT_TRUE(got);

  // A context built before the set-up hook sees the handle once it is set.
  auto app = std::make_shared<RecordingAppHandle>();
  EXPECT_FALSE(ctx.app_handle->get());
  s->app_handle->set(app);
  EXPECT_EQ(ctx.app_handle->get().value(), app);
  EXPECT_EQ(s->app(), app);
}

TEST(UpdateSettings, ConcurrentWritersLandInOrder) {
  TempHome home;
  runtime::IoRuntime rt(4);
  auto s = AppState::boot(std::make_shared<FakeSecretStore>());
  std::vector<std::future<std::expected<config::DesktopSettings, storage::IoError>>> done;
  for (int i = 0; i < 20; ++i)
    done.push_back(boost::asio::co_spawn(
        rt.executor(), update_settings(*s, [i](config::DesktopSettings& st) { st.locale += std::to_string(i % 10); }),
        boost::asio::use_future));
  for (auto& f : done) ASSERT_TRUE(f.get());
  auto live = *s->settings->try_read().value();
  EXPECT_EQ(live.locale.size(), 2u + 20u);
  EXPECT_EQ(config::load(), live);  // the file holds the newest record
}

TEST(UpdateSettings, FailedSaveReportsTheError) {
  TempHome home;
  runtime::IoRuntime rt(1);
  auto s = AppState::boot(std::make_shared<FakeSecretStore>());
  auto r = run(rt, update_settings(*s, [](config::DesktopSettings& st) { st.model_dirs = {"/bad\xff"}; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quorva::state
