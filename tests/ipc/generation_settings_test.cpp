// The launch and sampling settings from the window: the global records, a model's own overrides and
// context length (with the restart of the active model against the stand-in llama-server), the memory
// estimate against the stand-in nvidia-smi, and the director settings; phones and window recorded.

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "ipc/commands/models/overrides.hpp"
#include "ipc/commands/settings.hpp"
#include "llm/engine/engine_fixture.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/handlers/runtime_settings/ctx_length.hpp"
#include "support/gpu_tools.hpp"
#include "support/log_capture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace sidecar = llm::server::sidecar;
using ipc::commands::models::overrides::estimate_vram;
using ipc::commands::models::overrides::VramEstimate;

// A stand-in model whose header gives the figures the estimates read.
std::string sized_gguf(std::uint32_t blocks, std::uint32_t heads, std::uint32_t kv_heads, std::uint32_t embedding) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("llama"));
  w.kv("llama.context_length", gguf::u32(4096));
  w.kv("llama.block_count", gguf::u32(blocks));
  w.kv("llama.attention.head_count", gguf::u32(heads));
  w.kv("llama.attention.head_count_kv", gguf::u32(kv_heads));
  w.kv("llama.embedding_length", gguf::u32(embedding));
  return w.bytes();
}

class GenerationSettings : public EngineFixture {
 protected:
  GenerationSettings() {
    state_->engine_options = options_;
    ipc::CommandServices services;
    services.llm_endpoints = gpu_.endpoints();
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, window_, std::move(services));
  }

  ipc::CallAnswer call(std::string name, const json& args = json::object()) {
    return call_on(*table_, std::move(name), args);
  }
  json ok(std::string name, const json& args = json::object()) {
    const auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << ": " << a.json;
    return json::parse(a.json);
  }
  // The error of a call that must fail, as JSON ("" when it succeeded).
  json error(std::string name, const json& args = json::object()) {
    const auto a = call(std::move(name), args);
    return a.ok ? json("") : json::parse(a.json);
  }
  std::string kind(std::string name, const json& args = json::object()) {
    const auto e = error(std::move(name), args);
    return e.is_object() ? e.value("kind", "?") : "";
  }

  static void break_settings_file() {
    fs::remove(config::settings_path());
    fs::create_directories(config::settings_path());
  }
  void make_active(const std::string& id) { *state_->active_llm_model_id->write_blocking() = id; }
  std::size_t window_events() const { return window_->events().size(); }

  GpuToolDir gpu_;
  std::unique_ptr<ipc::CommandTable> table_;
};

// ---- the global sampling and launch settings ----

TEST_F(GenerationSettings, GlobalSamplingIsStoredLiveAndToldToPhonesAsGiven) {
  LogCapture logs;
  // Out of range values pass through untouched.
  const json sampling = {{"temperature", -0.5}, {"top_p", 0.9}, {"top_k", 40}, {"max_tokens", 256}, {"stop", {"</s>"}}};
  EXPECT_EQ(ok("set_active_sampling", {{"sampling", sampling}}), nullptr);
  const auto stored = config::load().active_sampling_config;
  ASSERT_TRUE(stored);
  EXPECT_FLOAT_EQ(stored->temperature, -0.5f);
  EXPECT_EQ(ok("get_active_sampling")["temperature"], -0.5);
  ASSERT_EQ(frames_of("sampling_changed").size(), 1u);
  EXPECT_EQ(frames_of("sampling_changed")[0]["sampling"]["stop"], json({"</s>"}));
  EXPECT_EQ(logs.field_of("bridge: sampling_changed pushed to peers", "fields_set"), "true");

  // No key at all is null: cleared everywhere.
  EXPECT_EQ(ok("set_active_sampling"), nullptr);
  EXPECT_EQ(ok("get_active_sampling"), nullptr);
  EXPECT_FALSE(config::load().active_sampling_config);
  EXPECT_EQ(frames_of("sampling_changed").back().dump(), R"({"sampling":null,"type":"sampling_changed"})");
  EXPECT_EQ(LogCapture::field(logs.with_message("bridge: sampling_changed pushed to peers").back(), "fields_set"),
            "false");
  EXPECT_EQ(window_events(), 0u) << "the global settings never reach the window as events";
}

TEST_F(GenerationSettings, GlobalRuntimeReloadRequiredAsATable) {
  struct Case {
    const char* label;
    json live;
    json next;
    bool reload;
  } cases[] = {
      {"only max_concurrent, nothing launch-relevant", json::object(), {{"max_concurrent", 4}}, false},
      {"max_concurrent beside a launch-relevant field", {{"cpu_threads", 4}}, {{"cpu_threads", 4}, {"max_concurrent", 4}}, true},
      {"dropping gpu_layers", {{"gpu_layers", 20}}, json::object(), true},
      {"a blank tensor split counts for nothing", json::object(), {{"tensor_split", "  "}}, false},
      {"texts compare as they stand", {{"tensor_split", "3,1"}}, {{"tensor_split", "3,1 "}}, true},
      {"the live value again", {{"flash_attention", true}}, {{"flash_attention", true}}, false},
      {"unified_kv_cache alone", {{"unified_kv_cache", false}}, {{"unified_kv_cache", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ok("set_active_runtime", {{"runtime", c.live}}), nullptr);
    EXPECT_EQ(ok("set_active_runtime", {{"runtime", c.next}}), nullptr);
    const auto frame = frames_of("runtime_changed").back();
    EXPECT_EQ(frame["reload_required"], c.reload);
    EXPECT_EQ(frame["runtime"].size(), 13u) << "every key written, null for absent";
    const auto live = ok("get_active_runtime");
    for (const auto& [key, value] : c.next.items()) EXPECT_EQ(live[key], value) << key;
  }
  EXPECT_EQ(config::load().active_runtime_config.unified_kv_cache, std::optional(true));
  EXPECT_TRUE(stages().empty()) << "nothing starts or stops a server";
}

TEST_F(GenerationSettings, AnUnwritableSettingsFileLeavesTheLiveCellsAndPhonesAlone) {
  EXPECT_EQ(ok("set_active_runtime", {{"runtime", {{"cpu_threads", 4}}}}), nullptr);
  EXPECT_EQ(ok("set_active_sampling", {{"sampling", {{"temperature", 0.7}, {"top_p", 0.9}, {"top_k", 40}, {"max_tokens", 64}}}}), nullptr);
  const auto runtime_frames = frames_of("runtime_changed").size();
  const auto sampling_frames = frames_of("sampling_changed").size();
  break_settings_file();

  EXPECT_EQ(kind("set_active_runtime", {{"runtime", {{"cpu_threads", 8}}}}), "io_error");
  EXPECT_EQ(ok("get_active_runtime")["cpu_threads"], 4);
  EXPECT_EQ(kind("set_active_sampling"), "io_error");
  EXPECT_NE(ok("get_active_sampling"), nullptr);
  EXPECT_EQ(frames_of("runtime_changed").size(), runtime_frames);
  EXPECT_EQ(frames_of("sampling_changed").size(), sampling_frames);
  // Memory keeps the change: the next successful save writes it.
  EXPECT_EQ(state_->settings->read_blocking()->active_runtime_config.cpu_threads, std::optional(8u));
}

// ---- a model's own overrides ----

TEST_F(GenerationSettings, OverridesOfAModelWithoutAReadableSidecarAreTwoNulls) {
  const auto path = add_model("alpha.gguf");
  EXPECT_EQ(ok("get_model_overrides", {{"modelId", "alpha"}}).dump(), R"({"runtime":null,"sampling":null})");
  write_file(sidecar::sidecar_path_for(path), "{not json");
  EXPECT_EQ(ok("get_model_overrides", {{"modelId", "alpha"}}).dump(), R"({"runtime":null,"sampling":null})");

  struct Case {
    const char* label;
    std::string id;
    const char* get;
    const char* set;
  } cases[] = {
      {"empty", "", "invalid_input", "invalid_input"},
      {"513 bytes", std::string(513, 'x'), "invalid_input", "invalid_input"},
      {"512 bytes, no such model", std::string(512, 'x'), "not_found", "not_found"},
      {"a tab", "al\tpha", "not_found", "invalid_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kind("get_model_overrides", {{"modelId", c.id}}), c.get);
    EXPECT_EQ(kind("set_model_overrides", {{"modelId", c.id}, {"overrides", json::object()}}), c.set);
    EXPECT_EQ(kind("estimate_llm_vram", {{"modelId", c.id}, {"overrides", json::object()}}), c.get);
  }
  EXPECT_TRUE(frames_of("model_overrides_changed").empty());
}

TEST_F(GenerationSettings, TheOverridesArgumentIsReadMemberByMember) {
  add_model("alpha.gguf");
  struct Case {
    const char* label;
    json overrides;
    bool accepted;
  } cases[] = {
      {"other keys ignored, members null", {{"sampling", nullptr}, {"runtime", nullptr}, {"extra", 1}}, true},
      {"a runtime member", {{"runtime", {{"cpu_threads", 4}}}}, true},
      {"an array is not the record", json::array({nullptr, nullptr}), false},
      {"a runtime member its reader refuses", {{"runtime", {{"cpu_threads", -1}}}}, false},
      {"a sampling member its reader refuses", {{"sampling", "hot"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = call("set_model_overrides", {{"modelId", "alpha"}, {"overrides", c.overrides}});
    EXPECT_EQ(answer.ok, c.accepted) << answer.json;
    if (!c.accepted) {
      EXPECT_TRUE(json::parse(answer.json).is_string()) << "an argument error: " << answer.json;
    }
  }
}

TEST_F(GenerationSettings, SetOverridesStoresWritesAFreshSidecarAndTellsPhones) {
  const auto path = add_model("alpha.gguf");
  LogCapture logs;
  const json sampling = {{"temperature", 0.2}, {"top_p", 0.5}, {"top_k", 10}, {"max_tokens", 32}};
  EXPECT_EQ(ok("set_model_overrides", {{"modelId", "alpha"}, {"overrides", {{"sampling", sampling}, {"runtime", {{"cpu_threads", 4}}}}}}),
            nullptr);
  const auto stored = sidecar::read_sidecar(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "alpha");
  EXPECT_EQ(stored->family, "llama");
  EXPECT_EQ(stored->size_bytes, fs::file_size(path));
  EXPECT_EQ(stored->runtime_overrides->cpu_threads, std::optional(4u));
  const auto got = ok("get_model_overrides", {{"modelId", "alpha"}});
  EXPECT_EQ(got["sampling"]["top_k"], 10);
  EXPECT_EQ(got["runtime"]["cpu_threads"], 4);

  // Not the active model: the live sampling stays, the phones still hear of it.
  EXPECT_FALSE(*state_->active_sampling->read_blocking());
  ASSERT_EQ(frames_of("model_overrides_changed").size(), 1u);
  EXPECT_EQ(frames_of("model_overrides_changed")[0].dump(),
            R"({"is_active":false,"model_id":"alpha","reload_required":false,"type":"model_overrides_changed"})");
  EXPECT_EQ(logs.field_of("per-model overrides updated", "id_len"), "5");
  EXPECT_TRUE(frames_of("ctx_length_changed").empty()) << "the context length did not change";
}

TEST_F(GenerationSettings, OverridesOfTheActiveModelReloadRequiredAsATable) {
  add_model("alpha.gguf");
  make_active("alpha");
  struct Case {
    const char* label;
    json before;
    json after;
    bool reload;
  } cases[] = {
      {"only max_concurrent and unified_kv_cache", {{"max_concurrent", 2}}, {{"max_concurrent", 4}, {"unified_kv_cache", true}}, false},
      {"cpu_threads 4 to 8", {{"cpu_threads", 4}}, {{"cpu_threads", 8}}, true},
      {"the stored overrides again", {{"cpu_threads", 8}}, {{"cpu_threads", 8}}, false},
      {"gpu_layers dropped by a null runtime", {{"gpu_layers", 20}}, nullptr, true},
      {"a blank GPU device list", nullptr, {{"gpu_devices", " "}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ok("set_model_overrides", {{"modelId", "alpha"}, {"overrides", {{"runtime", c.before}}}}), nullptr);
    EXPECT_EQ(ok("set_model_overrides", {{"modelId", "alpha"}, {"overrides", {{"runtime", c.after}}}}), nullptr);
    const auto frame = frames_of("model_overrides_changed").back();
    EXPECT_EQ(frame["is_active"], true);
    EXPECT_EQ(frame["reload_required"], c.reload);
  }
  EXPECT_TRUE(stages().empty()) << "nothing restarts the server";
}

TEST_F(GenerationSettings, TheActiveModelsSamplingReplacesTheLiveOneOnlyWhenGiven) {
  add_model("alpha.gguf");
  make_active("alpha");
  const json mine = {{"temperature", 0.3}, {"top_p", 0.8}, {"top_k", 20}, {"max_tokens", 100}};
  EXPECT_EQ(ok("set_model_overrides", {{"modelId", "alpha"}, {"overrides", {{"sampling", mine}}}}), nullptr);
  const auto live = *state_->active_sampling->read_blocking();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->top_k, 20u);

  EXPECT_EQ(ok("set_model_overrides", {{"modelId", "alpha"}, {"overrides", {{"sampling", nullptr}}}}), nullptr);
  EXPECT_EQ(ok("get_model_overrides", {{"modelId", "alpha"}})["sampling"], nullptr);
  EXPECT_EQ(*state_->active_sampling->read_blocking(), live) << "a null member leaves the live sampling as it was";
}

TEST_F(GenerationSettings, AChangedContextLengthOverrideIsAnnounced) {
  add_model("alpha.gguf");
  struct Case {
    const char* label;
    json runtime;
    json settings;  // the global launch settings first
    std::optional<std::uint32_t> announced;
  } cases[] = {
      {"set to 8192", {{"context_length", 8192}}, json::object(), 8192},
      {"8192 to absent, no global value", json::object(), json::object(), 4096},
      {"to 300", {{"context_length", 300}}, json::object(), 512},
      {"300 to absent, global 6000", {{"cpu_threads", 2}}, {{"context_length", 6000}}, 6000},
      {"only other fields", {{"cpu_threads", 3}}, json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ok("set_active_runtime", {{"runtime", c.settings}}), nullptr);
    const auto before = events("ctx_length_changed").size();
    EXPECT_EQ(ok("set_model_overrides", {{"modelId", "alpha"}, {"overrides", {{"runtime", c.runtime}}}}), nullptr);
    const auto seen = events("ctx_length_changed");
    ASSERT_EQ(seen.size(), before + (c.announced ? 1 : 0));
    if (!c.announced) continue;
    EXPECT_EQ(seen.back()["ctx_length"], *c.announced);
    EXPECT_EQ(seen.back()["is_active"], false);
    EXPECT_EQ(frames_of("ctx_length_changed").back(), seen.back()) << "phones and window hear the same";
  }
}

TEST_F(GenerationSettings, ASidecarThatCannotBeWrittenIsIoErrorWithNothingAnnounced) {
  const auto path = add_model("alpha.gguf");
  make_active("alpha");
  fs::create_directories(fs::path(sidecar::sidecar_path_for(path)) / "x");
  const json mine = {{"temperature", 0.3}, {"top_p", 0.8}, {"top_k", 20}, {"max_tokens", 100}};
  EXPECT_EQ(kind("set_model_overrides",
                 {{"modelId", "alpha"}, {"overrides", {{"sampling", mine}, {"runtime", {{"context_length", 8192}}}}}}),
            "io_error");
  EXPECT_EQ(kind("set_ctx_length", {{"modelId", "alpha"}, {"ctxLength", 8192}}), "io_error");
  EXPECT_FALSE(*state_->active_sampling->read_blocking());
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(window_events(), 0u);
  EXPECT_FALSE(child_pid()) << "no restart";
}

// ---- context length ----

TEST_F(GenerationSettings, GetContextLengthFollowsTheModelThenTheSettings) {
  const auto path = add_model("alpha.gguf", sized_gguf(32, 32, 8, 4096));
  const auto at = [&](std::optional<std::uint32_t> ctx) {
    llm::RuntimeOverrides o;
    o.context_length = ctx;
    return run_on(runtime_, network::bridge::handlers::runtime_settings::ctx_length::estimate_ram_bytes(path, o));
  };
  auto got = ok("get_ctx_length", {{"modelId", "alpha"}});
  EXPECT_EQ(got["model_id"], "alpha");
  EXPECT_EQ(got["ctx_length"], 4096);
  EXPECT_EQ(got["ram_estimate_bytes"], at(4096));
  EXPECT_EQ(call("get_ctx_length", {{"modelId", "alpha"}}).json.substr(0, 12), R"({"model_id":)") << "keys in order";

  EXPECT_EQ(ok("set_active_runtime", {{"runtime", {{"context_length", 8192}}}}), nullptr);
  got = ok("get_ctx_length", {{"modelId", "alpha"}});
  EXPECT_EQ(got["ctx_length"], 8192);
  EXPECT_EQ(got["ram_estimate_bytes"], at(4096)) << "the estimate uses the model's own value only";

  llm::server::sidecar::ModelSidecar record;
  record.id = "alpha";
  llm::RuntimeOverrides own;
  own.context_length = 300;
  record.runtime_overrides = own;
  ASSERT_TRUE(sidecar::write_sidecar(path, record));
  got = ok("get_ctx_length", {{"modelId", "alpha"}});
  EXPECT_EQ(got["ctx_length"], 512);
  EXPECT_EQ(got["ram_estimate_bytes"], at(300));

  EXPECT_EQ(kind("get_ctx_length", {{"modelId", "al\tpha"}}), "not_found");
  EXPECT_EQ(kind("get_ctx_length", {{"modelId", ""}}), "invalid_input");
}

TEST_F(GenerationSettings, SetContextLengthOnAModelThatIsNotActive) {
  const auto path = add_model("alpha.gguf");
  for (std::uint32_t refused : {511u, 1'048'577u})
    EXPECT_EQ(kind("set_ctx_length", {{"modelId", "alpha"}, {"ctxLength", refused}}), "invalid_input") << refused;
  EXPECT_EQ(kind("set_ctx_length", {{"modelId", "al\tpha"}, {"ctxLength", 4096}}), "invalid_input");
  EXPECT_EQ(kind("set_ctx_length", {{"modelId", "nope"}, {"ctxLength", 4096}}), "not_found");
  EXPECT_FALSE(sidecar::read_sidecar(path)) << "nothing written before the checks pass";

  for (std::uint32_t length : {512u, 1'048'576u}) {
    const auto got = ok("set_ctx_length", {{"modelId", "alpha"}, {"ctxLength", length}});
    EXPECT_EQ(got["ctx_length"], length);
    EXPECT_EQ(sidecar::read_sidecar(path)->runtime_overrides->context_length, std::optional(length));
    const auto told = events("ctx_length_changed").back();
    EXPECT_EQ(told["is_active"], false);
    EXPECT_EQ(told["reload_required"], false);
    EXPECT_EQ(told["ram_estimate_bytes"], got["ram_estimate_bytes"]);
  }
  EXPECT_EQ(frames_of("ctx_length_changed").size(), 2u);
  EXPECT_TRUE(stages().empty());
}

TEST_F(GenerationSettings, SetContextLengthRestartsTheActiveModelOnlyForANewLength) {
  const auto path = add_model("alpha.gguf");
  EXPECT_EQ(ok("set_active_model", {{"id", "alpha"}}), nullptr);
  const auto first = child_pid();
  ASSERT_TRUE(first);
  const auto before = stages().size();

  EXPECT_EQ(ok("set_ctx_length", {{"modelId", "alpha"}, {"ctxLength", 8192}})["ctx_length"], 8192);
  const auto all = stages();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"starting 40", "warming 75", "ready 100"}));
  const auto second = child_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(process_dead(*first)) << "the old server was replaced";
  EXPECT_TRUE(stored_status().ready) << "answered after the new server was ready";
  EXPECT_EQ(running_path(), std::optional(path.string()));
  EXPECT_EQ(events("ctx_length_changed").back()["reload_required"], true);
  EXPECT_EQ(events("ctx_length_changed").back()["is_active"], true);

  // The length already stored: nothing is touched.
  EXPECT_EQ(ok("set_ctx_length", {{"modelId", "alpha"}, {"ctxLength", 8192}})["ctx_length"], 8192);
  EXPECT_EQ(child_pid(), second);
  EXPECT_EQ(stages().size(), all.size());
  EXPECT_EQ(events("ctx_length_changed").back()["reload_required"], false);
  EXPECT_EQ(events("ctx_length_changed").back()["is_active"], true);
}

TEST_F(GenerationSettings, ARestartWithoutTheProgramFailsAndLeavesNothingRunning) {
  add_model("alpha.gguf");
  EXPECT_EQ(ok("set_active_model", {{"id", "alpha"}}), nullptr);
  const auto old = child_pid();
  ASSERT_TRUE(old);
  const auto announced = events("ctx_length_changed").size();
  fs::remove(program_);

  const auto e = error("set_ctx_length", {{"modelId", "alpha"}, {"ctxLength", 16384}});
  EXPECT_EQ(e["kind"], "engine_load_failed");
  EXPECT_EQ(e["reason"], "model_load_failed");
  EXPECT_EQ(e["hint"], nullptr);
  EXPECT_EQ(stored_status().error, std::optional<std::string>("model_load_failed"));
  EXPECT_FALSE(child_pid());
  EXPECT_TRUE(process_dead(*old));
  EXPECT_FALSE(running_path()) << "no path names a server that no longer runs";
  EXPECT_EQ(events("ctx_length_changed").size(), announced);
}

// ---- the memory estimate ----

llm::metadata::ModelMetadata meta_of(std::uint64_t size, std::uint32_t layers, std::uint32_t heads,
                                     std::uint32_t kv_heads, std::uint32_t embedding) {
  llm::metadata::ModelMetadata m;
  m.size_bytes = size;
  m.layer_count = layers;
  m.head_count = heads;
  m.head_count_kv = kv_heads;
  m.embedding_length = embedding;
  return m;
}

llm::hardware::SystemCaps gpu_host(std::uint64_t mib) {
  llm::hardware::SystemCaps caps;
  caps.vram_total_mb = mib;
  caps.total_ram_bytes = 64ull << 30;
  caps.free_ram_bytes = 32ull << 30;
  return caps;
}

TEST(VramEstimate, KeyValueCacheAndGpuShareAsATable) {
  constexpr std::uint64_t kGiB4 = 4'294'967'296;
  struct Case {
    const char* label;
    llm::metadata::ModelMetadata meta;
    llm::RuntimeOverrides runtime;
    std::uint64_t kv;
    std::uint64_t model;
    const char* breakdown;
  };
  auto rt = [](std::optional<std::uint32_t> ctx, std::optional<std::uint32_t> layers = {},
               std::optional<bool> automatic = {}) {
    llm::RuntimeOverrides o;
    o.context_length = ctx;
    o.gpu_layers = layers;
    o.gpu_offload_auto = automatic;
    return o;
  };
  const Case cases[] = {
      {"the worked example", meta_of(kGiB4, 32, 32, 8, 4096), rt(8192), 1'073'741'824, kGiB4,
       "model=4096 MiB \u00b7 kv=1024 MiB \u00b7 compute=512 MiB \u00b7 ctx=8192 \u00b7 layers=32 (gpu 100%)"},
      {"a context of 100 is used as it is", meta_of(kGiB4, 32, 32, 8, 4096), rt(100), 13'107'200, kGiB4,
       "model=4096 MiB \u00b7 kv=12 MiB \u00b7 compute=512 MiB \u00b7 ctx=100 \u00b7 layers=32 (gpu 100%)"},
      {"no header figures, 4096", meta_of(0, 0, 0, 0, 0), rt(std::nullopt), 16'777'216, 0,
       "model=0 MiB \u00b7 kv=16 MiB \u00b7 compute=512 MiB \u00b7 ctx=4096 \u00b7 layers=0 (gpu 100%)"},
      {"no header figures, 8192", meta_of(0, 0, 0, 0, 0), rt(8192), 33'554'432, 0, nullptr},
      {"no header figures, 1000", meta_of(0, 0, 0, 0, 0), rt(1000), 16'777'216, 0, nullptr},
      {"40 layers, no heads", meta_of(0, 40, 0, 0, 0), rt(8192), 2 * 40 * 524'288ull, 0, nullptr},
      {"half the layers on the GPU", meta_of(1000, 40, 0, 0, 0), rt(4096, 20, false), 40 * 524'288ull, 500,
       "model=0 MiB \u00b7 kv=20 MiB \u00b7 compute=512 MiB \u00b7 ctx=4096 \u00b7 layers=40 (gpu 50%)"},
      {"more layers than the model has", meta_of(1000, 40, 0, 0, 0), rt(4096, 999, false), 40 * 524'288ull, 1000, nullptr},
      {"no layer on the GPU", meta_of(1000, 40, 0, 0, 0), rt(4096, 0, false), 40 * 524'288ull, 0,
       "model=0 MiB \u00b7 kv=20 MiB \u00b7 compute=512 MiB \u00b7 ctx=4096 \u00b7 layers=40 (gpu 0%)"},
      {"gpu_layers with automatic offload", meta_of(1000, 40, 0, 0, 0), rt(4096, 20, true), 40 * 524'288ull, 1000, nullptr},
      {"gpu_layers, offload not said", meta_of(1000, 40, 0, 0, 0), rt(4096, 20), 40 * 524'288ull, 1000, nullptr},
      {"the largest context length", meta_of(kGiB4, 80, 64, 8, 8192), rt(1'048'576), 343'597'383'680, kGiB4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto e = estimate_vram(c.meta, c.runtime, gpu_host(24576));
    EXPECT_EQ(e.kv_cache_bytes, c.kv);
    EXPECT_EQ(e.model_bytes, c.model);
    EXPECT_EQ(e.compute_bytes, 536'870'912u);
    EXPECT_EQ(e.total_bytes, c.kv + c.model + 536'870'912u);
    if (c.breakdown) {
      EXPECT_EQ(e.breakdown, c.breakdown);
    }
  }
}

TEST(VramEstimate, MemoryPoolsAndSaturation) {
  const auto meta = meta_of(1000, 32, 32, 8, 4096);
  auto e = estimate_vram(meta, {}, gpu_host(4096));
  EXPECT_EQ(e.memory_kind, "vram");
  EXPECT_EQ(e.total_vram_bytes, std::optional<std::uint64_t>(4'294'967'296));
  EXPECT_EQ(e.available_bytes, std::optional<std::uint64_t>(3'221'225'472));
  e = estimate_vram(meta, {}, gpu_host(1000));
  EXPECT_EQ(e.available_bytes, std::optional<std::uint64_t>(0)) << "less than the 1 GiB reserve";

  llm::hardware::SystemCaps ram_only;
  ram_only.total_ram_bytes = 17'179'869'184;
  ram_only.free_ram_bytes = 1'610'612'736;
  e = estimate_vram(meta, {}, ram_only);
  EXPECT_EQ(e.memory_kind, "unified");
  EXPECT_EQ(e.total_vram_bytes, std::optional<std::uint64_t>(17'179'869'184));
  EXPECT_EQ(e.available_bytes, std::optional<std::uint64_t>(0));
  ram_only.free_ram_bytes = 10ull << 30;
  EXPECT_EQ(estimate_vram(meta, {}, ram_only).available_bytes, std::optional<std::uint64_t>(8ull << 30));

  // Figures far outside real models end at the largest value instead of wrapping round.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  llm::RuntimeOverrides huge;
  huge.context_length = 4'000'000'000u;
  e = estimate_vram(meta_of(kMax, 4'000'000'000u, 1, 4'000'000'000u, 4'000'000'000u), huge,
                    gpu_host(kMax / 1024));
  EXPECT_EQ(e.kv_cache_bytes, kMax);
  EXPECT_EQ(e.total_bytes, kMax);
  EXPECT_EQ(e.total_vram_bytes, std::optional(kMax));
  e = estimate_vram(meta_of(kMax - 10, 0, 0, 0, 0), {}, gpu_host(8));
  EXPECT_EQ(e.total_bytes, kMax);
}

TEST_F(GenerationSettings, EstimateCommandUsesTheArgumentAndTheProbedGpu) {
  gpu_.install_answer("nvidia-smi", "4096|3000|1096|Test GPU\n");
  const auto path = add_model("alpha.gguf", sized_gguf(32, 32, 8, 4096));
  // Stored overrides and the sampling member have no effect.
  ASSERT_EQ(ok("set_model_overrides", {{"modelId", "alpha"}, {"overrides", {{"runtime", {{"context_length", 65536}}}}}}),
            nullptr);
  const auto got = ok("estimate_llm_vram",
                      {{"modelId", "alpha"},
                       {"overrides", {{"sampling", {{"temperature", 1}, {"top_p", 1}, {"top_k", 1}, {"max_tokens", 1}}},
                                      {"runtime", {{"context_length", 8192}}}}}});
  EXPECT_EQ(got["memory_kind"], "vram");
  EXPECT_EQ(got["total_vram_bytes"], 4'294'967'296ull);
  EXPECT_EQ(got["available_bytes"], 3'221'225'472ull);
  EXPECT_EQ(got["kv_cache_bytes"], 1'073'741'824ull);
  EXPECT_EQ(got["model_bytes"], fs::file_size(path));
  EXPECT_EQ(call("estimate_llm_vram", {{"modelId", "alpha"}, {"overrides", json::object()}}).json.substr(0, 15),
            R"({"model_bytes":)");
  EXPECT_EQ(ok("estimate_llm_vram", {{"modelId", "alpha"}, {"overrides", json::object()}})["kv_cache_bytes"],
            536'870'912ull) << "no runtime member: 4096";
}

// ---- director ----

// Over a MiB: a director of 0 MiB counts as the active model.
std::string mib_model() { return engine_gguf() + std::string(2u << 20, '\0'); }

TEST_F(GenerationSettings, DirectorSettingsAreStoredAndAnnouncedOncePerSet) {
  add_model("alpha.gguf", mib_model());
  add_model("beta.gguf", mib_model());
  make_active("alpha");
  const auto status_events = [&] { return events("director:status-changed").size(); };

  EXPECT_EQ(ok("set_director_settings", {{"settings", {{"mode", "Manual"}, {"max_personas_override", 3}}}}).dump(),
            R"({"director_model_id":null,"max_personas_override":3,"mode":"auto"})");
  EXPECT_EQ(config::load().director_settings.mode, config::DirectorMode::auto_);
  EXPECT_EQ(status_events(), 1u);
  EXPECT_EQ(frames_of("director_status").size(), 1u);

  EXPECT_EQ(ok("set_director_settings", {{"settings", {{"director_model_id", "beta"}, {"mode", "manual"}}}}).dump(),
            R"({"director_model_id":"beta","max_personas_override":null,"mode":"manual"})");
  EXPECT_EQ(config::load().director_settings.director_model_id, std::optional<std::string>("beta"));
  EXPECT_EQ(status_events(), 2u);
  EXPECT_EQ(frames_of("director_status").size(), 2u);
  const auto snapshot = ok("director_status_snapshot");
  EXPECT_EQ(snapshot["director_model"], "beta");
  EXPECT_EQ(snapshot["active_model"], "alpha");
  EXPECT_EQ(snapshot["load_reason"], "unknown_vram") << "no nvidia-smi on the tool path";
  EXPECT_EQ(snapshot["vram_free_mib"], nullptr);
  EXPECT_EQ(status_events(), 2u) << "a snapshot sends and emits nothing";
  EXPECT_EQ(frames_of("director_status").size(), 2u);

  // An id that names no model file: nothing written, nothing announced.
  EXPECT_EQ(kind("set_director_settings", {{"settings", {{"director_model_id", "gone"}}}}), "invalid_input");
  EXPECT_EQ(config::load().director_settings.director_model_id, std::optional<std::string>("beta"));
  EXPECT_EQ(status_events(), 2u);

  EXPECT_EQ(ok("set_director_settings", {{"settings", json::object()}}).dump(),
            R"({"director_model_id":null,"max_personas_override":null,"mode":"auto"})");
  EXPECT_EQ(config::load().director_settings, config::DirectorSettings{});
  EXPECT_EQ(ok("director_status_snapshot")["load_reason"], "same_as_active");
  EXPECT_EQ(ok("director_status_snapshot")["director_model"], "alpha");
}

TEST_F(GenerationSettings, ADeletedDirectorModelIsClearedInMemoryAndFile) {
  add_model("alpha.gguf");
  const auto beta = add_model("beta.gguf");
  EXPECT_EQ(ok("set_director_settings", {{"settings", {{"director_model_id", "beta"}}}})["director_model_id"], "beta");
  fs::remove(beta);
  EXPECT_EQ(ok("get_director_settings")["director_model_id"], nullptr);
  EXPECT_FALSE(config::load().director_settings.director_model_id);
  EXPECT_FALSE(state_->settings->read_blocking()->director_settings.director_model_id);
  // A later save of another setting does not bring the stale id back.
  EXPECT_EQ(ok("set_active_runtime", {{"runtime", {{"cpu_threads", 2}}}}), nullptr);
  EXPECT_FALSE(config::load().director_settings.director_model_id);
}

TEST_F(GenerationSettings, AFailedDirectorSaveAnnouncesNothing) {
  break_settings_file();
  EXPECT_EQ(kind("set_director_settings", {{"settings", {{"mode", "manual"}}}}), "io_error");
  EXPECT_TRUE(events("director:status-changed").empty());
  EXPECT_TRUE(frames_of("director_status").empty());
  EXPECT_EQ(state_->settings->read_blocking()->director_settings.mode, config::DirectorMode::manual);
}

}  // namespace
}  // namespace quorva::testing
