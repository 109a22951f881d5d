#pragma once
// Keeps what a llama-server child writes to its standard error: a bounded text that always holds the newest
// output (whole old lines go first; one endless line is cut by quarters), readable while the child runs,
// handed over at the end with a one-line excerpt for the user.
//
// The launcher drains the pipe (never blocking a task) and feeds every chunk here.
//
//   auto capture = stderr_capture::attach(command);      // before spawning
//   ... spawn, run, kill and wait for the child ...
//   auto [excerpt, full] = stderr_capture::drain_excerpt_and_full(std::move(capture));

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process.hpp"

namespace quorva::llm::server::spawn::stderr_capture {

inline constexpr std::size_t kCapBytes = 65536;
inline constexpr std::size_t kExcerptChars = 200;

struct Drained {
  std::string excerpt;
  std::string full;
  std::vector<std::string> paths;  // the paths the child was given (attach), for the classification
};

class StderrHandle {
 public:
  // An empty capture: no text, nothing will arrive.
  StderrHandle() = default;

  // A copy of the text so far; the capture goes on.
  std::string snapshot() const;
  bool attached() const { return state_ != nullptr; }

  struct State;

 private:
  friend StderrHandle attach(runtime::process::Command& command, std::vector<std::string> paths);
  friend Drained drain_excerpt_and_full(StderrHandle&& handle);
  explicit StderrHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Routes the command's standard error into a new capture. `paths`: the paths among the command's arguments,
// handed over with the text, since the child quotes them back.
StderrHandle attach(runtime::process::Command& command, std::vector<std::string> paths = {});

// The whole text and its excerpt. Call once the child has been waited for (its pipe then has been read to
// the end); anything the child writes afterwards is dropped.
Drained drain_excerpt_and_full(StderrHandle&& handle);

// The first line that is not blank, trimmed and cut after kExcerptChars characters.
std::string excerpt_of(std::string_view text);

// The cap rule: appends the chunk, then drops whole old lines while the text is over the cap; a text over
// the cap without a line feed loses its first quarter once.
void append_capped(std::string& text, std::string_view chunk);

}  // namespace quorva::llm::server::spawn::stderr_capture
