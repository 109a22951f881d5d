#include "support/server_thread.hpp"

#include <httplib.h>

#include <chrono>

namespace quorva::testing {

void ServerThread::start(httplib::Server& server) {
  std::lock_guard lock(mutex_);
  server_ = &server;
  ended_ = false;
  thread_ = std::thread([this, &server] {
    server.listen_after_bind();
    ended_ = true;
  });
}

void ServerThread::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  // A stop before the loop runs would be lost: wait for the loop to run (or to have given up).
  while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

}  // namespace quorva::testing
