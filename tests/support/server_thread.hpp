#pragma once
// The accept loop of a bound cpp-httplib server on a thread of its own, for the fake servers. httplib's own
// stop() is lost when it comes before the loop has started (the join would then wait for ever), and a loop
// that fails to start never reports running; stop() here may come at any moment, any number of times.

#include <atomic>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace quorva::testing {

class ServerThread {
 public:
  ServerThread() = default;
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Runs the loop of `server`, which is already bound (bind_to_any_port); requests wait in the backlog until
  // the loop takes them.
  void start(httplib::Server& server);
  // Ends the loop and joins its thread; returns at once when it is not running.
  void stop();

 private:
  std::mutex mutex_;
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace quorva::testing
