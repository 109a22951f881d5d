#pragma once
// The single download queue. Its jobs and worker come with the downloads subsystem.

#include <deque>
#include <string>

namespace quorva::downloads::queue {

struct GlobalDownloadQueue {
  std::deque<std::string> pending;  // job ids, in queue order
  bool running = false;
};

}  // namespace quorva::downloads::queue
