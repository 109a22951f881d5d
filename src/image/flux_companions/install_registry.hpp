#pragma once
// The running Flux companion installs by id, each with the cancel flag its task reads and the door that
// started it: a door cancels only its own installs. One registry per image context.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorva::image::flux_companions {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Who started an install.
enum class Door { window, phone };

// The lock is held for one map operation, never across a wait.
class InstallRegistry {
 public:
  // Stores a fresh flag (false) under `install_id`, replacing an earlier entry of that id (whose flag no
  // cancel reaches any more), and returns it.
  CancelFlag add(std::string install_id, Door door);
  // Raises the flag of an id that `door` started and answers true; false otherwise. The entry stays until
  // removed, so a second cancel answers true again.
  bool cancel(std::string_view install_id, Door door);
  void remove(std::string_view install_id);
  std::size_t size() const;

 private:
  struct Entry {
    CancelFlag flag;
    Door door;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace quorva::image::flux_companions
