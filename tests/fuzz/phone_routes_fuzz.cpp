// area: network
// fuzz-options: -max_len=2097152
// A phone's request through the real routes: the dispatch table and every handler's own reading of its
// fields (chat v1 and v2 with sampling, messages and Base64 audio, attestation, image generation, install
// references, director settings, context length, ...), on a core booted on a private home with a stand-in
// key store and a language-model backend that answers at once. Every outside place is a closed loopback
// port, or none (the weights' hub). Every answer is one frame the phone can read; every window event matches
// its declaration. Each input ends when all the work its request started has ended.
// Input: one byte that picks the route, one that says whether the session is attested, then the request's
// JSON (its "type" is set to the route's; text that is no JSON object, or longer than 64 KiB, goes as it is,
// so a large seed carries its own type).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "llm/backend.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge/router.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/declared_events.hpp"
#include "support/engine_boot.hpp"
#include "support/fake_secret_store.hpp"
#include "support/temp_home.hpp"

namespace asio = boost::asio;
namespace router = quorva::network::bridge::router;
namespace framing = quorva::network::bridge::framing;
namespace llm = quorva::llm;
using quorva::fuzz::fail;

namespace {

// Every stream answers two tokens and ends.
class AnsweringBackend final : public llm::LlmBackend {
 public:
  asio::awaitable<llm::BackendResult<std::vector<llm::ModelInfo>>> list_models() override {
    llm::ModelInfo m;
    m.id = "fuzz-model";
    m.name = "fuzz-model";
    m.family = "llama";
    m.context_window = 4096;
    co_return std::vector<llm::ModelInfo>{m};
  }
  asio::awaitable<llm::BackendResult<llm::TokenReceiver>> generate_stream(std::string, std::string,
                                                                          llm::SamplingConfig) override {
    co_return answer();
  }
  asio::awaitable<llm::BackendResult<llm::TokenReceiver>> generate_chat_stream(
      std::string, std::vector<llm::ChatMessage>, llm::SamplingConfig, llm::ChatGenerateOptions) override {
    co_return answer();
  }
  llm::Capabilities capabilities() const override { return {}; }
  std::string_view engine_kind() const override { return "stand-in"; }

 private:
  static llm::TokenReceiver answer() {
    auto [tx, rx] = quorva::runtime::make_channel<llm::TokenItem>(llm::kTokenChannelCapacity);
    (void)tx.try_send(llm::TokenItem(std::string("o")));
    (void)tx.try_send(llm::TokenItem(std::string("k")));
    return rx;
  }
};

// The window: an event that does not match its declaration is a fault.
class CheckingWindow final : public quorva::runtime::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    if (auto problem = quorva::testing::event_problem(event, payload_json)) {
      std::fprintf(stderr, "%s\n", problem->c_str());
      fail("an event that does not match its declaration");
    }
    return {};
  }
  void show_main_window() override {}
  void hide_main_window() override {}
};

struct Core {
  quorva::testing::TempHome home;
  std::shared_ptr<quorva::testing::FakeSecretStore> store = std::make_shared<quorva::testing::FakeSecretStore>();
  quorva::runtime::IoRuntime rt{2};
  std::shared_ptr<quorva::state::AppState> state;

  Core() {
    auto boot = quorva::testing::engine_boot_on_free_port(std::chrono::seconds(2), std::chrono::milliseconds(200));
    const auto closed = quorva::llm::server::spawn::proc_table::pick_free_loopback_port();
    if (!closed) fail("no free port");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(*closed);
    // The phones' image installs read the hub from the engine's record, their model installs from the state's.
    for (quorva::llm::Endpoints* hub : {&boot.engine.installer.hardware, &boot.hub}) {
      hub->hub_web_base = nowhere;
      hub->hub_avatar_cdn = nowhere;
      hub->allow_loopback_http = true;
    }
    boot.civitai.rest_base = nowhere + "/api/v1";
    boot.civitai.multi_search_url = nowhere + "/multi-search";
    boot.civitai.image_host_prefix = nowhere + "/images/";
    boot.civitai.allow_loopback_http = true;
    boot.image.catalog_download_origins = {nowhere};
    boot.image.catalog_content_domain = "";
    boot.image.weights_hub = "";
    boot.image.release_api_base = nowhere;
    boot.image.release_loopback_http = true;
    const auto image_port = quorva::llm::server::spawn::proc_table::pick_free_loopback_port();
    if (!image_port) fail("no free port");
    boot.image.image_server_port = *image_port;
    boot.runtime = &rt;
    state = quorva::state::AppState::boot(store, std::move(boot));
    (void)state->app_handle->set(std::make_shared<CheckingWindow>());
    *state->llm_backend->write_blocking() = std::make_shared<AnsweringBackend>();
    *state->active_llm_model_id->write_blocking() = std::string("fuzz-model");
  }
};

// The home's path, for its removal at exit.
char home_dir[4096];

Core& core() {
  static Core* c = [] {
    auto* made = new Core();  // lives to the end of the run: detached work may still use it
    const std::string path = made->home.home().string();
    if (path.size() >= sizeof home_dir) fail("home path too long");
    path.copy(home_dir, path.size());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home_dir, ec);
    });
    return made;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  if (size < 2) return 0;
  auto& c = core();
  const auto table = router::dispatch_table();
  const auto& route = table[data[0] % table.size()];
  const bool attested = (data[1] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string frame(body);
  if (body.size() <= 64 * 1024) {
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_discarded() && value.is_object()) {
      value["type"] = std::string(route.type);
      if (!value.contains("request_id")) value["request_id"] = "fuzz";
      frame = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }

  auto context = c.state->bridge_runtime_context();
  context.session_attested = std::make_shared<std::atomic<bool>>(attested);
  auto cancel_flags = std::make_shared<quorva::runtime::AsyncMutex<quorva::network::CancelFlags>>();
  auto [outbound, inbound] = quorva::runtime::make_channel<std::string>(framing::kOutboundCapacity);
  const std::optional<std::string> device = std::string("fuzz-phone");
  auto done = asio::co_spawn(c.rt.executor(),
                             router::dispatch_frame(frame, context, cancel_flags, outbound, device),
                             asio::use_future);
  // A handler that waits on a full queue must not hold the run up: read while it works.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    while (auto reply = inbound.try_receive())
      if (!framing::parse_frame_json(*reply)) fail("an answer the phone cannot read");
  }
  (void)done.get();
  // The request's detached work ends with the session, as when a phone goes away.
  {
    auto flags = cancel_flags->lock_blocking();
    for (auto& [id, flag] : *flags) flag->store(true);
  }
  // The input is over when all of that work is: each task holds a copy of the phone's queue, so the queue
  // closes once the last one ends. Nothing of one input then runs on into the next, or into the exit, where
  // the program's statics are destroyed under it.
  outbound = {};
  while (auto reply = inbound.receive_blocking())
    if (!framing::parse_frame_json(*reply)) fail("an answer the phone cannot read");
  return 0;
}
