#pragma once
// A stand-in for the command table while it is being built: answers `app_version` and takes no other name.

#include "ipc/page_call.hpp"

namespace quorva::shell::version_dispatcher {

class VersionDispatcher final : public ipc::CommandDispatcher {
 public:
  bool dispatch(ipc::PageCall& call) override;
};

}  // namespace quorva::shell::version_dispatcher
