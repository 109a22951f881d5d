#include "ipc/commands/hardware.hpp"

#include "ipc/command_list.hpp"
#include "llm/curated_fit.hpp"
#include "llm/events.hpp"
#include "llm/hardware/fit.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/hardware/system_caps.hpp"
#include "llm/vram_probe.hpp"
#include "state/app_state.hpp"
#include "state/hardware_choice.hpp"

namespace quorva::ipc::commands::hardware {

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  namespace json = storage::json;

  list.sync(10, "get_vram_probe", [llm_endpoints = services.llm_endpoints]() -> Outcome {
    auto free_mib =
        llm::vram_probe::try_nvidia_smi("memory.free", llm_endpoints.gpu_query_timeout, llm_endpoints);
    json::Writer w;
    w.begin_object().key("free_mib").integer_or_null(free_mib).end_object();
    return w.take();
  });
  list.task(68, "system_capabilities",
            [llm_endpoints = services.llm_endpoints]() -> boost::asio::awaitable<Outcome> {
              co_return json::to_compact(co_await llm::hardware::probe(llm_endpoints));
            });
  list.task(69, "classify_fit",
            [](std::uint64_t size, llm::hardware::SystemCaps caps) -> boost::asio::awaitable<Outcome> {
              co_return json::to_compact(llm::hardware::classify_fit(size, caps));
            },
            u64("sizeBytes"), record<llm::hardware::SystemCaps>("caps", "struct SystemCaps"));
  list.task(70, "curated_llms_for_host",
            [](llm::hardware::SystemCaps caps) -> boost::asio::awaitable<Outcome> {
              co_return llm::curated_fit::sections_json(llm::curated_fit::curated_for_host(caps));
            },
            record<llm::hardware::SystemCaps>("caps", "struct SystemCaps"));
  list.task(
      86, "set_hardware_choice",
      [](std::shared_ptr<state::EngineCells> s, state::HardwareChoice choice) -> boost::asio::awaitable<Outcome> {
        auto cell = co_await s->hardware_choice.write();
        *cell = choice;
        co_return "null";
      },
      Cells<state::EngineCells>{},
      Required<state::HardwareChoice>{"choice", "HardwareChoice",
                                      [](const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
                                        return state::read_hardware_choice(rd, n);
                                      }});

  list.event(llm::events::kVramProbeChanged);
}

}  // namespace quorva::ipc::commands::hardware
