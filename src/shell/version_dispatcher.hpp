#pragma once
// A stand-in for the command table while it is being built: answers `app_version` and takes no other name.

#include "shell/page_call.hpp"

namespace quorva::shell::version_dispatcher {

class VersionDispatcher final : public CommandDispatcher {
 public:
  bool dispatch(PageCall& call) override;
};

}  // namespace quorva::shell::version_dispatcher
