// "download_mmproj_for_installed" through the command table: the projector of an installed model fetched
// from the repository its sidecar names (the stand-in hub), recorded in the sidecar alone, and every refusal
// with its event.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "command_fixture.hpp"
#include "llm/server/sidecar.hpp"
#include "storage/atomic_write.hpp"
#include "support/fake_hub.hpp"
#include "support/llama_standin.hpp"

namespace quorva::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = llm::server::sidecar;
using nlohmann::json;
using ::testing::ElementsAre;

class LateMmproj : public CommandFixture {
 protected:
  LateMmproj() {
    ipc::CommandServices services;
    services.llm_endpoints = hub_.endpoints();
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, app_, std::move(services));
  }

  fs::path models() const { return home_.app_data() / "models"; }
  // An installed model "Vision-7B-Q4_K_M" with a sidecar naming `repo` (none: no repository recorded).
  fs::path install(std::optional<std::string> repo, std::optional<fs::path> mmproj = std::nullopt) {
    const fs::path model = models() / "Vision-7B-Q4_K_M.gguf";
    write_file(model, standin_gguf());
    sc::ModelSidecar s;
    s.id = "Vision-7B-Q4_K_M";
    s.repo = std::move(repo);
    // The size is read back from the file, so the model must be written before this line.
    s.size_bytes = fs::file_size(model);
    s.mmproj_path = std::move(mmproj);
    s.user_label = "Mine";
    EXPECT_TRUE(sc::write_sidecar(model, s));
    return model;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.name);
    return out;
  }
  // The payload of the newest event of that name. With no such event it is a null JSON value, so a
  // comparison with an object fails instead of throwing.
  json last(std::string_view name) const {
    json out;
    for (const auto& e : app_->events())
      if (e.name == name) out = json::parse(e.payload);
    return out;
  }
  std::size_t hub_requests() const { return hub_.requests_to(FakeHub::Host::hub).size(); }

  FakeHub hub_;
};

TEST_F(LateMmproj, FetchesRecordsAndListsTheModel) {
  // The model is already on disk from install, so its hub entry is one byte of filler; only the
  // projector needs GGUF content.
  hub_.add_repo("o/vision", {{"Vision-7B-Q4_K_M.gguf", "x"}, {"mmproj-f16.gguf", standin_gguf("", "clip")}});
  const auto model = install("o/vision");

  EXPECT_EQ(ok("download_mmproj_for_installed", {{"modelId", "Vision-7B-Q4_K_M"}}), nullptr);

  const auto all = names();
  // Started, at least one progress, done and the list change make four. The number of progress
  // events is not fixed, so the last two are found from the end: with six events, done is at index
  // 4.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all.front(), "mmproj_install:started");
  EXPECT_EQ(last("mmproj_install:started"), json::parse(R"({"model_id":"Vision-7B-Q4_K_M"})"));
  EXPECT_EQ(all[1], "mmproj_install:progress");
  EXPECT_EQ(all[all.size() - 2], "mmproj_install:done");
  EXPECT_EQ(last("mmproj_install:done"), json::parse(R"({"model_id":"Vision-7B-Q4_K_M"})"));
  EXPECT_EQ(all.back(), "model_list_changed");

  // Only the projector changed in the sidecar.
  const auto s = sc::read_sidecar(model);
  ASSERT_TRUE(s && s->mmproj_path);
  EXPECT_TRUE(fs::exists(*s->mmproj_path));
  EXPECT_EQ(s->user_label, "Mine");
  EXPECT_EQ(s->repo, "o/vision");

  // Asked again: it has one, nothing is fetched.
  const auto before = hub_requests();
  EXPECT_EQ(ok("download_mmproj_for_installed", {{"modelId", "Vision-7B-Q4_K_M"}}), nullptr);
  EXPECT_EQ(hub_requests(), before);
  // The first run ended with model_list_changed; this one ends with done, as the list is the same
  // as before.
  EXPECT_EQ(names().back(), "mmproj_install:done");
}

TEST_F(LateMmproj, RefusalsAndTheirReasons) {
  struct Case {
    const char* label;
    // The cases share one models folder and one model name, so each setup runs in the loop just
    // before its own call. Run together beforehand, they would leave only the last sidecar.
    std::function<void()> setup;
    std::string model_id;
    const char* kind;
    const char* reason;  // nullptr: no event
  } cases[] = {
      {"empty id", [] {}, "", "invalid_input", nullptr},
      {"control character", [] {}, "v\n", "invalid_input", nullptr},
      {"too long", [] {}, std::string(513, 'v'), "invalid_input", nullptr},
      {"no such model", [] {}, "nope", "invalid_input", "model_not_found"},
      {"no sidecar", [&] { fs::remove(sc::sidecar_path_for(install("o/vision"))); }, "Vision-7B-Q4_K_M", "invalid_input",
       "sidecar_missing"},
      {"no repository", [&] { install(std::nullopt); }, "Vision-7B-Q4_K_M", "invalid_input", "repo_unknown"},
      {"a repository that is not one", [&] { install("../../api/x"); }, "Vision-7B-Q4_K_M", "invalid_input", "repo_unknown"},
      {"no projector there", [&] { install("o/text"); }, "Vision-7B-Q4_K_M", "io_error", "not_available"},
      {"unknown repository", [&] { install("o/missing"); }, "Vision-7B-Q4_K_M", "io_error", "not_available"},
  };
  // This repository exists but holds no projector, while "o/missing" is never added. Both must end
  // as not_available.
  hub_.add_repo("o/text", {{"Vision-7B-Q4_K_M.gguf", "x"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new window for each case keeps earlier events out of the checks below. The table was built
    // over the old window, so it has to be rebuilt with it.
    app_ = std::make_shared<RecordingAppHandle>();
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, app_, [&] {
      ipc::CommandServices services;
      services.llm_endpoints = hub_.endpoints();
      return services;
    }());
    c.setup();
    const auto asked = hub_requests();
    EXPECT_EQ(kind("download_mmproj_for_installed", {{"modelId", c.model_id}}), c.kind);
    // An id refused for its form sends no event at all; an id that is well formed but unknown does
    // send one.
    if (!c.reason) {
      EXPECT_TRUE(app_->events().empty());
      continue;
    }
    EXPECT_EQ(last("mmproj_install:failed"), (json{{"model_id", c.model_id}, {"reason", c.reason}}));
    // Only the not_available cases may ask the hub. The rest are settled from the disk, so a
    // repository like "../../api/x" must not lead to a request.
    if (std::string_view(c.reason) != "not_available") {
      EXPECT_EQ(hub_requests(), asked);
    }
    EXPECT_EQ(names().back(), "mmproj_install:failed");
  }
}

TEST_F(LateMmproj, AnUnwritableSidecarIsAFailureNotASuccess) {
  hub_.add_repo("o/vision", {{"Vision-7B-Q4_K_M.gguf", "x"}, {"mmproj-f16.gguf", standin_gguf("", "clip")}});
  const auto model = install("o/vision");
  // Every next temporary name of the sidecar is taken by a directory: its write cannot land.
  const auto next = storage::atomic_write::SEQ.load();
  for (std::uint64_t seq = next; seq < next + 2000; ++seq)
    fs::create_directories(models() / ("Vision-7B-Q4_K_M.json." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp"));

  EXPECT_EQ(kind("download_mmproj_for_installed", {{"modelId", "Vision-7B-Q4_K_M"}}), "io_error");
  EXPECT_EQ(last("mmproj_install:failed"), json::parse(R"({"model_id":"Vision-7B-Q4_K_M","reason":"io"})"));
  EXPECT_EQ(sc::read_sidecar(model)->mmproj_path, std::nullopt);
  // The whole list is searched, since a done followed by a failure would not show in the last
  // event.
  for (const auto& n : names()) EXPECT_NE(n, "mmproj_install:done");
}

}  // namespace
}  // namespace quorva::testing
