// Where each job fetches from and what it installs, as the doors that gate, resume and report it read it: the
// job's own word, kept by the digest wrapper a restore puts around a job, which keeps everything else of its
// job too (its reading of an answer's head among it).

#include <gtest/gtest.h>

#include <memory>

#include "downloads/job.hpp"
#include "image/downloads_glue.hpp"
#include "image/runner_install.hpp"
#include "llm/server/download.hpp"

namespace quorva::downloads::testing {
namespace {

using job::Asset;
using job::Origin;
using job::Source;
namespace glue = image::downloads_glue;

const std::string kDigest(64, 'a');

TEST(JobOrigin, EachJobSaysWhereItFetchesFromAndADigestWrapperKeepsItAndAllButTheDigest) {
  struct Case {
    const char* name;
    std::shared_ptr<const job::DownloadJob> job;
    Origin origin;
  };
  const glue::Context context;
  const std::vector<Case> cases = {
      {"hub GGUF", std::make_shared<llm::server::download::GgufHfJob>("g", "http://127.0.0.1:1/o/r/resolve/main/m.gguf", "/m/m.gguf"),
       {Source::hub, Asset::language_model}},
      {"hub image model",
       std::make_shared<glue::ImageHfJob>("i", "http://127.0.0.1:1/o/r/resolve/main/i.safetensors", "/m/i.safetensors", false,
                                          context),
       {Source::hub, Asset::image_model}},
      {"hub LoRA",
       std::make_shared<glue::ImageHfJob>("l", "http://127.0.0.1:1/o/r/resolve/main/l.safetensors", "/m/l.safetensors", true,
                                          context),
       {Source::hub, Asset::lora}},
      {"catalog model",
       std::make_shared<glue::CivitaiJob>("c", "http://127.0.0.1:1/api/download/models/1", "/m/c.safetensors", std::nullopt,
                                          false, context, std::nullopt, 1000, "0badcafe"),
       {Source::catalog, Asset::image_model}},
      {"catalog LoRA",
       std::make_shared<glue::CivitaiJob>("cl", "http://127.0.0.1:1/api/download/models/2", "/m/cl.safetensors",
                                          std::nullopt, true, context),
       {Source::catalog, Asset::lora}},
      {"image runner",
       std::make_shared<image::runner_install::ImageRunnerJob>(
           runtime::http::GithubAsset{.name = "sd-linux.zip", .browser_download_url = "http://127.0.0.1:1/sd.zip"},
           kDigest, "/r/sd.zip", true),
       {Source::none, Asset::other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.job->origin(), c.origin);
    const auto wrapped = job::with_expected_sha256(c.job, kDigest);
    EXPECT_EQ(wrapped->origin(), c.origin);
    EXPECT_EQ(wrapped->expected_sha256(), kDigest);
    EXPECT_EQ(wrapped->id(), c.job->id());
    EXPECT_EQ(wrapped->url(), c.job->url());
    EXPECT_EQ(wrapped->target_path(), c.job->target_path());
    EXPECT_EQ(wrapped->part_extension(), c.job->part_extension());
    EXPECT_EQ(wrapped->expected_crc32(), c.job->expected_crc32());
    EXPECT_EQ(wrapped->expected_size(), c.job->expected_size());
    const auto config = wrapped->config();
    EXPECT_EQ(config.emit_initial_progress, c.job->config().emit_initial_progress);
    EXPECT_EQ(config.check_when_known, c.job->config().check_when_known);
    EXPECT_EQ(config.linked_facts, c.job->config().linked_facts);
  }
}

// A restored hub download whose storage link has expired is asked of the hub again, as a fresh one is: the
// wrapper reads the answer as its job does.
TEST(JobOrigin, ADigestWrapperReadsAnAnswersHeadAsItsJobDoes) {
  const std::string url = "http://127.0.0.1:1/o/r/resolve/main/m.gguf";
  const auto hub_job = std::make_shared<llm::server::download::GgufHfJob>("g", url, "/m/m.gguf");
  const auto wrapped = job::with_expected_sha256(hub_job, kDigest);
  runtime::http::Head expired;
  expired.status = 403;
  expired.url = "http://127.0.0.2:2/storage/m.gguf?X-Amz-Signature=x";
  runtime::http::Head own;
  own.status = 403;
  own.url = url;
  for (const auto* head : {&expired, &own}) {
    SCOPED_TRACE(head->url);
    const auto by_job = hub_job->judge_answer(*head);
    const auto by_wrapper = wrapped->judge_answer(*head);
    EXPECT_EQ(by_wrapper, by_job);
  }
  EXPECT_TRUE(hub_job->judge_answer(expired).has_value()) << "the hub job's own reading of an expired link";
}

}  // namespace
}  // namespace quorva::downloads::testing
