#pragma once
// Why llama-server failed to come up with a model, from its standard-error text: a stable snake_case code
// and one sentence for the user.
//
// The server quotes back the paths it was given ("loading model '/home/u/unknown/x.gguf'"). A word inside one
// of them says nothing of what went wrong: every test below reads the text with those paths (and the model
// file's name, the hint) masked, and a line shown to the user names each such path by its file name alone.
// The engine log keeps the text as the server wrote it.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorva::llm::server::errors {

// The paths the program passed to the server on its command line (its model, projector, template file).
using Paths = std::span<const std::string>;

struct StartFailure {
  std::string code;
  std::string message;

  friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

// The first phrase rule that matches the text (or the hint, the model's file name); the catch-all
// "model_load_failed" has an empty message.
StartFailure classify_stderr(std::string_view stderr_text, std::string_view hint = {}, Paths paths = {});

// As classify_stderr, but the catch-all's message is built from the most telling line of the text:
// "Engine: " and the line (paths shortened to their file names), cut after 220 characters.
StartFailure classify_stderr_with_excerpt(std::string_view stderr_text, std::string_view hint = {},
                                          Paths paths = {});

// The server began fitting the model to the devices' memory and died before it reported the fit.
bool looks_like_device_memory_probe_hang(std::string_view stderr_text, Paths paths = {});

// A line the classifier never reads for the user: the server's routine start-up output.
bool is_noise_line(std::string_view trimmed_line);
// A line that says something went wrong.
bool is_telling_line(std::string_view trimmed_line);
// The server's announcement of the load ("srv  load_model: loading model '<path>'"): never the cause, whatever
// its path holds.
bool is_load_announcement(std::string_view trimmed_line);

// The first line of a whole capture that says something went wrong (not noise, holding an error word outside
// the paths), paths shortened, cut after `max_chars` characters; empty when there is none. The server's
// banner and loader output never make it in.
std::string first_telling_line(std::string_view stderr_text, std::size_t max_chars = 200, Paths paths = {});

// Classifies a failed start from its whole standard-error capture: the telling lines only (the whole text
// when there are none), with the model file's name as the hint.
StartFailure classify_start_failure(std::string_view stderr_text, std::string_view model_file_name,
                                    Paths paths = {});

// A file known not to serve before any start, in the same codes and words: a header that does not read
// ("not_gguf", the walk's reason in the sentence), or a file that stops before its tensor data ends
// ("corrupt_download").
StartFailure unreadable_file(std::string_view reason);
// One of the codes above for a server that exited, or was stopped, while loading its model (not a time-out
// of a live server, an installer, a missing program or a missing model).
bool is_load_failure(std::string_view code);
StartFailure cut_short_file();

}  // namespace quorva::llm::server::errors
