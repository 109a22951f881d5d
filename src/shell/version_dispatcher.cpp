/*
 * Replies to app_version with QUORVA_VERSION wrapped in quotes; for other names it returns false
 * unanswered.
 */
#include "shell/version_dispatcher.hpp"

namespace quorva::shell::version_dispatcher {

bool VersionDispatcher::dispatch(ipc::PageCall& call) {
  if (call.name != "app_version") return false;
  call.respond(ipc::CallAnswer{true, "\"" QUORVA_VERSION "\""});
  return true;
}

}  // namespace quorva::shell::version_dispatcher
