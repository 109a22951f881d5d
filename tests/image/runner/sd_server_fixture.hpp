#pragma once
// A private home, the sd-server stand-in as the resident program (through "QUORVA_IMAGE_SERVER"), image
// endpoints with a free port and short waits, and one run time for the whole test program (the resident
// slot is process-wide and its child lives on that run time). TearDown tears the resident server down.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ports.hpp"
#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/image_test_home.hpp"
#include "image/runner/server_supervisor.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/io_runtime.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {

inline runtime::IoRuntime& sd_server_runtime() {
  static auto* rt = new runtime::IoRuntime(2);  // kept until exit, as the resident slot is
  return *rt;
}

template <class T>
T run_io(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(sd_server_runtime().executor(), std::move(task), boost::asio::use_future).get();
}

inline std::filesystem::path sd_server_standin() {
  return testing::standin_dir() / "sd-server";
}

// Alive until the whole process has exited, as the supervisor's exit watch (a pidfd) sees it: a killed
// server's other threads may outlast its main thread for a moment.
inline bool process_alive(int pid) {
  if (pid <= 0) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  ::close(fd);
  return ready == 0;
}

// Waits (bounded) for a condition that another process or thread makes true.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class SdServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = quorva::testing::reserve_port();
    ASSERT_TRUE(port);
    port_ = *port;
    image::Endpoints& ep = image_->endpoints;
    ep.image_server_port = port_;
    ep.image_server_ready_timeout = std::chrono::seconds(5);
    ep.image_server_probe_timeout = std::chrono::milliseconds(300);
    ep.image_server_probe_interval = std::chrono::milliseconds(20);
    ep.image_server_switch_kill_wait = std::chrono::seconds(3);
    ep.image_server_kill_wait = std::chrono::seconds(3);
    ep.image_server_settle_wait = std::chrono::seconds(5);
    ep.image_server_request_timeout = std::chrono::seconds(20);
    record_ = home_.home().home() / "sd-server-record.json";
    requests_ = home_.home().home() / "sd-server-requests.jsonl";
    tools_ = home_.home().home() / "no-tools";
    std::filesystem::create_directories(tools_);
    env_.push_back(std::make_unique<ScopedEnv>("QUORVA_IMAGE_SERVER", sd_server_standin().string()));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVA_STANDIN_RECORD_FILE", record_.string()));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVA_STANDIN_REQUEST_LOG", requests_.string()));
    for (const char* name : {"QUORVA_STANDIN_BEHAVIOR", "QUORVA_STANDIN_LOAD_MS", "QUORVA_STANDIN_STEP_MS",
                             "QUORVA_STANDIN_UNREADY_MS", "QUORVA_STANDIN_REPLY_STATUS", "QUORVA_STANDIN_REPLY_BODY",
                             "QUORVA_STANDIN_IMAGES"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

  void TearDown() override {
    run_io(image::runner::server_supervisor::teardown(image_));
    while (!env_.empty()) env_.pop_back();  // newest first, so each variable gets its first value back
  }

  void set_env(const char* name, std::string value) { env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value))); }

  // A model file whose content carries the stand-in's markers ("behavior=hang", "load_ms=500", ...).
  std::filesystem::path model(const std::string& file, const std::string& markers = "") {
    const auto path = home_.models() / file;
    std::filesystem::create_directories(path.parent_path());
    std::string text = "model\n";
    std::string rest = markers;
    std::size_t at = 0;
    while (at < rest.size()) {
      auto end = rest.find(';', at);
      if (end == std::string::npos) end = rest.size();
      text += "quorva.standin." + rest.substr(at, end - at) + "\n";
      at = end + 1;
    }
    write_file(path, text);
    return path;
  }

  image::runner::server_supervisor::WarmContext context() const {
    image::runner::server_supervisor::WarmContext c;
    c.settings.download_paths = home_.paths();
    c.llm_endpoints.tool_search_path = tools_.string();
    return c;
  }

  // begin_warming, then the warm, as the activation does.
  std::expected<void, image::ImageBackendError> warm(const std::string& id, const std::filesystem::path& path,
                                                     image::state::ImageModelKind kind =
                                                         image::state::ImageModelKind::StableDiffusion) {
    image::runner::server_supervisor::begin_warming(*image_, id);
    return run_io(
        image::runner::server_supervisor::warm_for_model(image_, id, path, kind, std::nullopt, context()));
  }

  std::optional<nlohmann::json> record() const {
    std::ifstream in(record_);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  int recorded_pid() const {
    auto r = record();
    return r ? r->value("pid", -1) : -1;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(requests_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  ImageHome home_;
  std::uint16_t port_ = 0;
  std::filesystem::path record_;
  std::filesystem::path requests_;
  std::filesystem::path tools_;
  // The test's own image context: its places, resident server and warm markers.
  image::ImageHandle image_ = image::make_context();
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quorva::testing
