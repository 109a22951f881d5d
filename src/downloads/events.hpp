#pragma once
// The window events of a language-model install, from the queue of the window's installs and from the
// installs the phones start. An install the window asked for names itself by a bare id string in "done" and
// "resumed_from_start"; one a phone asked for sends {"id"}.

#include "runtime/event_spec.hpp"

namespace quorva::downloads::events {

using runtime::EventSpec;
using runtime::Payload;

inline constexpr EventSpec kInstallQueued{"model_install:queued", Payload::object, "id model_ref name?"};
inline constexpr EventSpec kInstallProgress{"model_install:progress", Payload::object,
                                            "id downloaded total stage? bytes_per_second?"};
// A pause that a failure caused names its class ("connection_lost", ...) and the server's wait, and "cause"
// where the server said more; one whose whole file could not be moved into the models folder gives the
// "hint" a failed install would; a Resume refused because the settings switch the hub off says
// "switched_off": "hub" (the entry stays paused).
inline constexpr EventSpec kInstallPaused{
    "model_install:paused", Payload::object,
    "id downloaded total hint? failure_class? retry_after_secs? cause? switched_off?"};
inline constexpr EventSpec kInstallResumedFromStart{"model_install:resumed_from_start", Payload::string};
inline constexpr EventSpec kInstallFailed{"model_install:failed", Payload::object,
                                          "id reason hint? failure_class? retry_after_secs? cause?"};
// After "done", when the model works but something around it did not.
inline constexpr EventSpec kInstallWarning{"model_install:warning", Payload::object, "id reason hint?"};
inline constexpr EventSpec kInstallDone{"model_install:done", Payload::string | Payload::object, "id"};

}  // namespace quorva::downloads::events
