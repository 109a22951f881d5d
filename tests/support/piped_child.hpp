#pragma once
// A child process with its standard input and output on pipes, for tests that drive an outside peer (for
// example the dissononce Noise peer under /usr/bin/python3). Standard error is collected for failure
// messages.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorva::testing {

class PipedChild {
 public:
  // Starts argv[0] (a path) with the arguments; throws std::runtime_error when it cannot.
  explicit PipedChild(const std::vector<std::string>& argv);
  ~PipedChild();  // kills and reaps a child still running
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes all bytes to the child's input; false when the pipe broke.
  bool write_all(const void* data, std::size_t size);
  // Reads exactly `size` bytes within `timeout`; none on end of file or time-out.
  std::optional<std::vector<std::uint8_t>> read_exact(
      std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A frame of a 4-byte big-endian length and the bytes, both ways.
  bool write_frame(const std::vector<std::uint8_t>& payload);
  std::optional<std::vector<std::uint8_t>> read_frame(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void close_input();
  // Waits for the exit (killing the child after `timeout`) and returns its exit status, or -signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the child wrote to its standard error so far.
  std::string stderr_text();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string err_text_;
  std::optional<int> status_;
};

}  // namespace quorva::testing
