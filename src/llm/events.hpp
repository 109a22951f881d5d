#pragma once
// The language-model side's window events: the engine, its install, the active model, the installed list
// and a model's projector. Sent from the engine watcher, the installer, the window's commands and the
// phones' routes alike.

#include "runtime/event_spec.hpp"

namespace quorva::llm::events {

using runtime::EventSpec;
using runtime::Payload;

inline constexpr EventSpec kEngineStatusChanged{"engine_status:changed", Payload::object,
                                                "ready percent stage error detail? model_id? file_name?"};
// Once per run: the model active at the last exit is loaded again.
inline constexpr EventSpec kEngineAutoLoaded{"engine:auto_loaded", Payload::object, "model_id"};
inline constexpr EventSpec kEngineInstallProgress{"engine_install:progress", Payload::object, "percent stage"};
inline constexpr EventSpec kEngineInstallDone{"engine_install:done", Payload::object};
inline constexpr EventSpec kEngineInstallFailed{"engine_install:failed", Payload::object, "reason"};

inline constexpr EventSpec kActiveModelChanged{"settings:active-model-changed", Payload::object, "id"};
// Every installed model as `list_models` gives it.
inline constexpr EventSpec kModelListChanged{
    "model_list_changed", Payload::array,
    "id name family parameters_billions context_window quantization size_bytes active vision_supported "
    "reasoning_supported audio_supported layer_count multimodal_capable mmproj_present repo? header_readable? "
    "incomplete? unreadable_reason? file_name"};
inline constexpr EventSpec kVramProbeChanged{"vram_probe:changed", Payload::object, "free_mib"};

// A model's projector, fetched after the model or on its own.
inline constexpr EventSpec kMmprojInstallStarted{"mmproj_install:started", Payload::object, "model_id name?"};
inline constexpr EventSpec kMmprojInstallProgress{"mmproj_install:progress", Payload::object,
                                                  "model_id downloaded total"};
inline constexpr EventSpec kMmprojInstallDone{"mmproj_install:done", Payload::object, "model_id name?"};
inline constexpr EventSpec kMmprojInstallFailed{"mmproj_install:failed", Payload::object, "model_id reason"};

}  // namespace quorva::llm::events
