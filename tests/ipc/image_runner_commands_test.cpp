// The window's runner commands: the install kept for older pages reports the runner's status and fetches
// nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_fixture.hpp"
#include "image/events.hpp"

namespace quorva::ipc {
namespace {

using nlohmann::json;

class ImageRunnerCommands : public testing::CommandFixture {};

TEST_F(ImageRunnerCommands, RunnerInstallOnlyReportsTheStatus) {
  const auto answer = call("install_image_runner");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto done = events_named(image::events::kRunnerInstallDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, answer.json);
  EXPECT_TRUE(json::parse(answer.json).contains("installed"));
  EXPECT_EQ(json::parse(answer.json), json::parse(call("image_runner_status").json));
}

}  // namespace
}  // namespace quorva::ipc
