#pragma once
// The image side's window events: model and LoRA installs (from the window's queue, the catalog and the
// phones), the Flux companions, PhotoMaker, the runner, the resident server's warm-up, the active model and
// LoRAs a phone set, and a model's saved overrides.

#include "runtime/event_spec.hpp"

namespace quorva::image::events {

using runtime::EventSpec;
using runtime::Payload;

// "queue_id": the queue entry's id when it differs from "id" (a catalog install's events are named by the
// catalog's numbers, its entry by the file's name). A failure names its class and the server's wait as the
// language-model events do, and "cause" where the server said more ("not_found", "sign_in_required", ...),
// whichever door started the install. "name": a phone's catalog install names its row ("model name · file
// name"), as the window names the rows it starts itself.
inline constexpr EventSpec kModelInstallProgress{"image_model_install:progress", Payload::object,
                                                 "id downloaded total stage? bytes_per_second? queue_id? name?"};
inline constexpr EventSpec kModelInstallDone{"image_model_install:done", Payload::object, "id queue_id? name?"};
inline constexpr EventSpec kModelInstallFailed{
    "image_model_install:failed", Payload::object,
    "id reason hint? failure_class? retry_after_secs? cause? queue_id? name?"};
// A queued install that stopped and waits for Resume: the user's pause, or a failure (its class; "hint" when
// its whole file could not be moved in place, as a failure's), or a Resume refused because the settings
// switch its source off ("switched_off": "hub" or "catalog").
inline constexpr EventSpec kModelInstallPaused{
    "image_model_install:paused", Payload::object,
    "id downloaded total hint? failure_class? retry_after_secs? cause? switched_off? queue_id?"};
inline constexpr EventSpec kLoraInstallProgress{"image_lora_install:progress", Payload::object,
                                                "id downloaded total stage? bytes_per_second? queue_id? name?"};
inline constexpr EventSpec kLoraInstallDone{"image_lora_install:done", Payload::object, "id queue_id? name?"};
inline constexpr EventSpec kLoraInstallFailed{
    "image_lora_install:failed", Payload::object,
    "id reason hint? failure_class? retry_after_secs? cause? queue_id? name?"};
inline constexpr EventSpec kLoraInstallPaused{
    "image_lora_install:paused", Payload::object,
    "id downloaded total hint? failure_class? retry_after_secs? cause? switched_off? queue_id?"};

enum class InstallStep { progress, done, failed, paused };

// The event of one step of a model's (`lora` false) or a LoRA's install.
constexpr const EventSpec& asset_install(bool lora, InstallStep step) {
  switch (step) {
    case InstallStep::progress: return lora ? kLoraInstallProgress : kModelInstallProgress;
    case InstallStep::done: return lora ? kLoraInstallDone : kModelInstallDone;
    case InstallStep::paused: return lora ? kLoraInstallPaused : kModelInstallPaused;
    case InstallStep::failed: break;
  }
  return lora ? kLoraInstallFailed : kModelInstallFailed;
}

inline constexpr EventSpec kFluxCompanionsInstallProgress{
    "flux_companions_install:progress", Payload::object,
    "install_id slot downloaded total overall_downloaded overall_total"};
inline constexpr EventSpec kFluxCompanionsInstallDone{"flux_companions_install:done", Payload::object,
                                                      "install_id installed"};
inline constexpr EventSpec kFluxCompanionsInstallFailed{"flux_companions_install:failed", Payload::object,
                                                        "install_id reason slot? hint?"};

inline constexpr EventSpec kPhotomakerInstallProgress{"photomaker_install:progress", Payload::object,
                                                      "id downloaded total stage"};
// `true` when the weights were already there.
inline constexpr EventSpec kPhotomakerInstallDone{"photomaker_install:done", Payload::boolean | Payload::object,
                                                  "id"};
inline constexpr EventSpec kPhotomakerInstallFailed{"photomaker_install:failed", Payload::object, "id reason"};

// The runner status as `image_runner_status` gives it.
inline constexpr EventSpec kRunnerInstallDone{"image_runner_install:done", Payload::object,
                                              "installed path source image_model_warm image_warm_state"};

// stage: "warming", then "warm"; "failed" on its own event.
inline constexpr EventSpec kModelWarmProgress{"image_model_warm:progress", Payload::object, "model_id stage"};
inline constexpr EventSpec kModelWarmFailed{"image_model_warm:failed", Payload::object, "model_id stage"};

inline constexpr EventSpec kActiveImageModelChanged{"settings:active-image-model-changed", Payload::object,
                                                    "model_id"};
inline constexpr EventSpec kActiveLorasChanged{"settings:active-loras-changed", Payload::object, "loras"};
// The model id.
inline constexpr EventSpec kModelOverridesChanged{"image_model_overrides_changed", Payload::string};

}  // namespace quorva::image::events
