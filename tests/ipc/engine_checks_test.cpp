// The window's engine checks against what really answers on the engine's port: nothing, somebody else's
// server, a loading stand-in, and our own server before and after an unload.

#include "ipc/commands/engine.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "llm/engine/engine_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class EngineChecks : public EngineFixture {
 protected:
  EngineChecks() {
    state_->engine_options = options_;
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, window_, ipc::CommandServices{});
  }

  json ok(std::string name, const json& args = json::object()) {
    const auto a = call_on(*table_, std::move(name), args);
    EXPECT_TRUE(a.ok) << a.json;
    return json::parse(a.json);
  }
  // "installed running" of both checks, which must agree.
  std::string checks() {
    const auto probe = ok("probe_ollama");
    const auto status = ok("ollama_status");
    EXPECT_EQ(status["version"], nullptr);
    EXPECT_EQ(probe["installed"], status["installed"]);
    EXPECT_EQ(probe["running"], status["running"]);
    return std::string(probe["installed"] ? "installed" : "missing") + " " +
           (probe["running"] ? "running" : "down");
  }
  std::string text(std::string name) {
    const auto a = call_on(*table_, std::move(name), json::object());
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
  void remove_program() { fs::remove(program_); }

  std::unique_ptr<ipc::CommandTable> table_;
};

TEST_F(EngineChecks, WhatAnswersOnThePortDecidesInstalledAndRunning) {
  // Nothing listens and no program file: neither.
  remove_program();
  EXPECT_EQ(checks(), "missing down");

  // The program file alone.
  private_llama_standin(program_.parent_path());
  EXPECT_EQ(checks(), "installed down");
  remove_program();

  {
    // Any 2xx on "/health", whoever serves it.
    ForeignHealthServer foreign(options_.endpoints.port);
    EXPECT_EQ(checks(), "installed running");
  }

  {
    // A server still loading answers 503: it is there, but not running.
    const auto model = home_.app_data() / "loading.gguf";
    write_file(model, standin_gguf("hang"));
    Orphan loading(llama_standin(), {"-m", model.string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(options_.endpoints.port)});
    ASSERT_TRUE(eventually([&] { return ok("probe_ollama")["installed"] == true; }, std::chrono::seconds(10)));
    EXPECT_EQ(checks(), "installed down");
  }
}

TEST_F(EngineChecks, AfterAnUnloadTheServerIsDownAndTheStatusUnloaded) {
  add_model("alpha.gguf");
  ASSERT_TRUE(call_on(*table_, "set_active_model", {{"id", "alpha"}}).ok);
  EXPECT_EQ(checks(), "installed running");
  EXPECT_EQ(text("engine_status"), R"({"ready":true,"percent":100,"stage":"ready","error":null})");

  ASSERT_TRUE(call_on(*table_, "unload_active_model", {{"kind", "llm"}}).ok);
  EXPECT_EQ(checks(), "installed down");
  EXPECT_EQ(text("engine_status"), R"({"ready":false,"percent":0,"stage":"unloaded","error":null})");
}

// The answer is the payload "engine_status:changed" carried, so a page opened after a failure shows its cause
// and the file that failed as one that saw the event does.
TEST_F(EngineChecks, TheStatusIsAnsweredAsItsEventCarriesIt) {
  struct Case {
    const char* label;
    llm::engine::EngineStatus status;
    const char* expected;
  } cases[] = {
      {"failed with detail", llm::engine::EngineStatus::failed_with_detail("out_of_memory", "cudaMalloc failed"),
       R"({"ready":false,"percent":0,"stage":"failed","error":"out_of_memory","detail":"cudaMalloc failed"})"},
      {"a model's failed start",
       llm::engine::EngineStatus::failed_with_detail("unsupported_arch", "Engine: x").for_model("m", "m.gguf"),
       R"({"ready":false,"percent":0,"stage":"failed","error":"unsupported_arch","detail":"Engine: x",)"
       R"("model_id":"m","file_name":"m.gguf"})"},
      {"failed", llm::engine::EngineStatus::failed("no model"),
       R"({"ready":false,"percent":0,"stage":"failed","error":"no model"})"},
      {"warming", llm::engine::EngineStatus::of(false, 42, llm::engine::EngineStage::warming),
       R"({"ready":false,"percent":42,"stage":"warming","error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    *state_->engine_status->write_blocking() = c.status;
    EXPECT_EQ(text("engine_status"), c.expected);
    EXPECT_EQ(text("engine_status"), c.status.to_json());
  }
}

TEST_F(EngineChecks, TheInstallStubAnswersNullAndTouchesNothing) {
  remove_program();
  const auto before = window_->events().size();
  EXPECT_EQ(ok("install_ollama"), nullptr);
  EXPECT_FALSE(fs::exists(program_));
  EXPECT_EQ(window_->events().size(), before);
  EXPECT_EQ(checks(), "missing down");
}

}  // namespace
}  // namespace quorva::testing
