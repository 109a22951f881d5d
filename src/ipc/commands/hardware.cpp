#include "ipc/commands/hardware.hpp"

#include "ipc/command_list.hpp"
#include "llm/hardware/system_caps.hpp"
#include "llm/vram_probe.hpp"
#include "state/hardware_choice.hpp"

namespace quorva::ipc::commands::hardware {

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  namespace json = storage::json;
  const State state;

  list.sync(10, "get_vram_probe", [llm_endpoints = services.llm_endpoints]() -> Outcome {
    auto free_mib =
        llm::vram_probe::try_nvidia_smi("memory.free", llm::vram_probe::kQueryTimeout, llm_endpoints);
    json::Writer w;
    w.begin_object().key("free_mib").integer_or_null(free_mib).end_object();
    return w.take();
  });
  list.unbuilt(68, "system_capabilities");
  list.unbuilt(69, "classify_fit", u64("sizeBytes"),
               record<llm::hardware::SystemCaps>("caps", "struct SystemCaps"));
  list.unbuilt(70, "curated_llms_for_host", record<llm::hardware::SystemCaps>("caps", "struct SystemCaps"));
  list.unbuilt(
      86, "set_hardware_choice", state,
      Required<state::HardwareChoice>{"choice", "HardwareChoice",
                                      [](const json::Reader& rd, const json::Node& n, const nlohmann::json&) {
                                        return state::read_hardware_choice(rd, n);
                                      }});
}

}  // namespace quorva::ipc::commands::hardware
