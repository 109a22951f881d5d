/*
 * Deletes models by id and checks what disappears with them: the sidecar, the tool template and,
 * when no other sidecar still names it, the projector. Most tests write a model whose sidecar
 * points to a projector, delete it, then look at the disk and at the captured log, which tells why
 * a projector stayed or went. The last tests use the coroutine form, which also gets two shared
 * cells, one with the path of the model being served and one with the server process, and must
 * empty both when that model is deleted. Projector removal is serialised by a process-wide lock,
 * so a test that takes it must release it before waiting for a deletion.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "llm/server/model_files_fixture.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/tool_patch.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/process.hpp"
#include "support/paths.hpp"

namespace quorva::llm::server::sidecar {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::write_file;

// The tests count these texts in the log, so they must stay equal to the wording used by the
// deletion code.
constexpr std::string_view kKept = "mmproj kept (still referenced by another sidecar)";
constexpr std::string_view kRemoved = "mmproj removed (no remaining consumer)";
constexpr std::string_view kUnreadable =
    "sidecar JSON unreadable during orphan-mmproj scan; keeping projector to avoid data loss";

// Drives the context on the calling thread until the task is done, then returns its result or
// rethrows its exception. It stops as soon as the future is ready, even if other work is still
// queued.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  // A context that ran out of work in an earlier call stays stopped, and run_one would then return
  // at once without ever resuming the new task.
  ctx.restart();
  while (fut.wait_for(0ms) != std::future_status::ready) ctx.run_one();
  return fut.get();
}

class ModelDelete : public testing::ModelFilesTest {
 protected:
  // A model with its sidecar naming `mmproj` and a tool template beside it.
  fs::path vision_model(const fs::path& dir, const std::string& name, const fs::path& mmproj) {
    const auto m = model(dir, name);
    // The id is the file name without its extension, so "qwen-Q4_K_M.gguf" is deleted as
    // "qwen-Q4_K_M". Only this sidecar ties the model to its projector.
    sidecar(m, record(fs::path(name).stem().string(), mmproj));
    write_file(tool_patch::tool_template_path_for(m), "{{ messages }}");
    return m;
  }
  // Counts add up over a whole test, so a later check includes messages from earlier deletions.
  testing::LogCapture logs_;
};

TEST_F(ModelDelete, SharedProjectorIsRemovedWithItsLastModel) {
  const auto proj = model(dir_a_, "mmproj-qwen-f16.gguf");
  const auto first = vision_model(dir_a_, "qwen-Q4_K_M.gguf", proj);
  // The second sidecar spells the same projector with an extra "." component; a plain text
  // comparison would miss that it is shared and remove it too early.
  const auto second = vision_model(dir_b_, "qwen-Q8_0.GGUF", dir_a_ / "." / "mmproj-qwen-f16.gguf");

  ASSERT_TRUE(delete_model_file(places(), "qwen-Q4_K_M"));
  EXPECT_FALSE(exists(first));
  EXPECT_FALSE(exists(sidecar_path_for(first)));
  EXPECT_FALSE(exists(tool_patch::tool_template_path_for(first)));
  EXPECT_TRUE(exists(proj));
  EXPECT_EQ(logs_.count(kKept), 1u);

  ASSERT_TRUE(delete_model_file(places(), "qwen-Q8_0"));
  EXPECT_FALSE(exists(second));
  EXPECT_FALSE(exists(proj));
  EXPECT_EQ(logs_.count(kRemoved), 1u);
}

TEST_F(ModelDelete, AnUnreadableSidecarProtectsEveryProjector) {
  const auto proj = model(dir_a_, "mmproj-llava-f16.gguf");
  vision_model(dir_a_, "llava-Q4.gguf", proj);
  const auto other = model(dir_b_, "other.gguf");
  // The JSON is cut off, so nobody can tell which projector this model uses, and any projector
  // might be the one.
  write_file(sidecar_path_for(other), "{\"id\": ");
  write_file(dir_b_ / "stray.json", "not json");  // belongs to no model file

  ASSERT_TRUE(delete_model_file(places(), "llava-Q4"));
  EXPECT_TRUE(exists(proj));
  // One message, although two files are broken: "stray.json" is not the sidecar of a model and is
  // not reported.
  EXPECT_EQ(logs_.count(kUnreadable), 1u);
  EXPECT_EQ(logs_.count(kKept), 1u);

  // The stray JSON alone protects nothing.
  fs::remove(sidecar_path_for(other));
  // The first deletion already took llava-Q4, so a new model has to name the projector again.
  vision_model(dir_a_, "llava-Q5.gguf", proj);
  ASSERT_TRUE(delete_model_file(places(), "llava-Q5"));
  EXPECT_FALSE(exists(proj));
}

TEST_F(ModelDelete, ModelWithoutSidecarAndIdsFromSidecars) {
  const auto plain = model(dir_a_, "plain.gguf");
  write_file(tool_patch::tool_template_path_for(plain), "t");
  ASSERT_TRUE(delete_model_file(places(), "plain"));
  EXPECT_FALSE(exists(plain));
  EXPECT_FALSE(exists(tool_patch::tool_template_path_for(plain)));
  // Without a sidecar there is no projector to decide about, so neither verdict is logged.
  EXPECT_EQ(logs_.count(kKept) + logs_.count(kRemoved), 0u);

  const auto installed = model(dir_b_, "file.gguf");
  // The sidecar's id differs from the file stem "file", so the model can be found under an id its
  // name does not give.
  sidecar(installed, record("owner-repo-file.gguf"));
  ASSERT_TRUE(delete_model_file(places(), "owner-repo-file.gguf"));
  EXPECT_FALSE(exists(installed));
  EXPECT_FALSE(exists(sidecar_path_for(installed)));

  auto missing = delete_model_file(places(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BackendError::Kind::model_not_found);
  EXPECT_EQ(missing.error().text(), "model not found: nope");
}

TEST_F(ModelDelete, AModelFileThatCannotBeRemovedKeepsEverythingElse) {
  const auto proj = model(dir_a_, "mmproj-stuck-f16.gguf");
  // A non-empty directory named like a model resolves but cannot be removed, even by root.
  const fs::path stuck = dir_a_ / "stuck-Q4.gguf";
  fs::create_directories(stuck / "inside");
  sidecar(stuck, record("stuck-Q4", proj));
  write_file(tool_patch::tool_template_path_for(stuck), "t");

  // The model is still there after the failure, so its sidecar, template and projector must all
  // survive with it.
  auto result = delete_model_file(places(), "stuck-Q4");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BackendError::Kind::internal);
  EXPECT_TRUE(result.error().text().starts_with("internal error: ")) << result.error().text();
  EXPECT_TRUE(exists(sidecar_path_for(stuck)));
  EXPECT_TRUE(exists(tool_patch::tool_template_path_for(stuck)));
  EXPECT_TRUE(exists(proj));
}

TEST_F(ModelDelete, OnlyProjectorsInsideTheModelFoldersAreRemoved) {
  testing::TempDir outside;
  const auto foreign = model(outside.path(), "mmproj-foreign-f16.gguf");
  vision_model(dir_a_, "a-Q4.gguf", foreign);
  ASSERT_TRUE(delete_model_file(places(), "a-Q4"));
  EXPECT_TRUE(exists(foreign));

  const auto not_projector = model(dir_a_, "notes.gguf");
  vision_model(dir_a_, "b-Q4.gguf", not_projector);
  ASSERT_TRUE(delete_model_file(places(), "b-Q4"));
  EXPECT_TRUE(exists(not_projector));
  // One message for the projector outside the model folders and one for "notes.gguf", which lies
  // inside but is not a projector.
  EXPECT_EQ(logs_.count("mmproj kept (not a projector inside a model directory)"), 2u);

  // The language-model download folder counts even when it is not a model directory, and a path through a
  // linked directory is judged where the file really lies.
  const fs::path downloads = home_.home() / "dl";
  set_llm_download_dir(downloads);
  const auto in_downloads = model(downloads, "mmproj-dl-f16.gguf");
  fs::create_directory_symlink(downloads, outside.path() / "link-to-dl");
  // By its text this path lies in the outside directory; only after following the link does it end
  // in the download folder.
  vision_model(dir_a_, "c-Q4.gguf", outside.path() / "link-to-dl" / "mmproj-dl-f16.gguf");
  ASSERT_TRUE(delete_model_file(places(), "c-Q4"));
  EXPECT_FALSE(exists(in_downloads));
  EXPECT_EQ(logs_.count(kRemoved), 1u);
}

TEST_F(ModelDelete, SyncFormWaitsForTheProjectorLock) {
  const auto proj = model(dir_a_, "mmproj-solo-f16.gguf");
  const auto m = vision_model(dir_a_, "solo-Q4.gguf", proj);
  auto held = mmproj_lifecycle_lock::LOCK().try_lock();
  ASSERT_TRUE(held);
  // The call blocks until the lock is free, so it needs a thread of its own.
  auto done = std::async(std::launch::async, [] { return delete_model_file(places(), "solo-Q4"); });
  // The checks up to the unlock must not return early: done would be destroyed before held, and
  // its destructor would wait for a task that is itself waiting for the lock.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(exists(m));     // the model file goes at once
  EXPECT_TRUE(exists(proj));   // the projector waits for whoever holds the lock
  held->unlock();
  ASSERT_TRUE(done.get());
  EXPECT_FALSE(exists(proj));
}

class ModelDeleteAsync : public ModelDelete {
 protected:
  // Both cells start out empty, which stands for no server running.
  ModelDeleteAsync()
      : running_(std::make_shared<runtime::AsyncRwLock<std::optional<std::string>>>()),
        child_(std::make_shared<runtime::AsyncMutex<std::optional<runtime::process::Child>>>()) {}

  // A sleeping child stands in for the llama-server that holds the model file.
  int start_server(const fs::path& served) {
    auto spawned = run(ctx_, [&]() -> asio::awaitable<std::expected<runtime::process::Child, runtime::process::SpawnError>> {
      runtime::process::Command cmd;
      cmd.program = (testing::standin_dir() / "child_probe").string();
      cmd.args = {"sleep", "60000"};
      co_return co_await runtime::process::spawn(std::move(cmd));
    }());
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // an int.
    EXPECT_TRUE(spawned);
    // The pid has to be read before the child is moved into its cell.
    const int pid = spawned->pid();
    *child_->try_lock().value() = std::move(*spawned);
    *running_->try_write().value() = served.string();
    return pid;
  }

  // Declared before the cells and therefore destroyed after them, since the child is spawned on
  // this context.
  asio::io_context ctx_;
  RunningModelPathCell running_;
  LlamaServerChildCell child_;
};

TEST_F(ModelDeleteAsync, StopsTheServerServingTheModel) {
  const auto proj = model(dir_a_, "mmproj-served-f16.gguf");
  const auto served = vision_model(dir_a_, "served-Q4.gguf", proj);
  const auto other = model(dir_b_, "other.gguf");
  // The double slash makes the served path differ as text from the path found by the deletion, so
  // the two must be compared as paths.
  const int pid = start_server(dir_a_.string() + "//served-Q4.gguf");

  // Another model goes without touching the server.
  ASSERT_TRUE(run(ctx_, delete_model_file_async(places(), "other", running_, child_)));
  EXPECT_FALSE(exists(other));
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(child_->try_lock().value()->has_value());

  ASSERT_TRUE(run(ctx_, delete_model_file_async(places(), "served-Q4", running_, child_)));
  EXPECT_FALSE(exists(served));
  EXPECT_FALSE(exists(proj));
  EXPECT_FALSE(child_->try_lock().value()->has_value());
  EXPECT_EQ(*running_->try_read().value(), std::nullopt);
  // An exited child that nobody has waited for would still give 0 here, so -1 proves that it was
  // reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_EQ(logs_.count(kRemoved), 1u);
  EXPECT_FALSE(mmproj_lifecycle_lock::LOCK().is_locked());
}

TEST_F(ModelDeleteAsync, SharedProjectorAndUnknownIds) {
  const auto proj = model(dir_a_, "mmproj-pair-f16.gguf");
  vision_model(dir_a_, "pair-Q4.gguf", proj);
  vision_model(dir_b_, "pair-Q8.gguf", proj);
  // No server was started, so deletion also has to work with empty cells; pair-Q8 in the other
  // directory still holds the projector.
  ASSERT_TRUE(run(ctx_, delete_model_file_async(places(), "pair-Q4", running_, child_)));
  EXPECT_TRUE(exists(proj));
  EXPECT_EQ(logs_.count(kKept), 1u);

  auto missing = run(ctx_, delete_model_file_async(places(), "ghost", running_, child_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), BackendError::model_not_found("ghost"));
  // The lock must be free after a failed deletion too, or the next one would wait forever.
  EXPECT_FALSE(mmproj_lifecycle_lock::LOCK().is_locked());
}

}  // namespace
}  // namespace quorva::llm::server::sidecar
