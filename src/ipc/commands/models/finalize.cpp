#include "ipc/commands/models/finalize.hpp"

#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"

namespace quorva::ipc::commands::models::finalize {

boost::asio::awaitable<void> finalize_install(std::shared_ptr<runtime::AppHandle> app, std::weak_ptr<state::AppState>,
                                              std::string id, std::string, std::filesystem::path, bool) {
  emit(app, install_events::kDone, install_events::id_payload(id));
  co_return;
}

}  // namespace quorva::ipc::commands::models::finalize
