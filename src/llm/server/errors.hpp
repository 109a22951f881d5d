#pragma once
// Why llama-server failed to come up with a model, from its standard-error text: a stable snake_case code
// and one sentence for the user.

#include <string>
#include <string_view>
#include <utility>

namespace quorva::llm::server::errors {

struct StartFailure {
  std::string code;
  std::string message;

  friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

// The first phrase rule that matches the text (or the hint, the model's file name); the catch-all
// "model_load_failed" has an empty message.
StartFailure classify_stderr(std::string_view stderr_text, std::string_view hint = {});

// As classify_stderr, but the catch-all's message is built from the most telling line of the text.
StartFailure classify_stderr_with_excerpt(std::string_view stderr_text, std::string_view hint = {});

// The server began fitting the model to the devices' memory and died before it reported the fit.
bool looks_like_device_memory_probe_hang(std::string_view stderr_text);

// A line the classifier never reads for the user: the server's routine start-up output.
bool is_noise_line(std::string_view trimmed_line);
// A line that says something went wrong.
bool is_telling_line(std::string_view trimmed_line);

// The lines of a whole capture that say something went wrong (not noise, holding an error word), trimmed
// and in order, joined by line feeds. The server's banner and loader output never make it in.
std::string telling_lines(std::string_view stderr_text);

// The first telling line (see above), cut after `max_chars` characters; empty when there is none.
std::string first_telling_line(std::string_view stderr_text, std::size_t max_chars = 200);

// Classifies a failed start from its whole standard-error capture: the telling lines only (the whole text
// when there are none), with the model file's name as the hint.
StartFailure classify_start_failure(std::string_view stderr_text, std::string_view model_file_name);

// A file known not to serve before any start, in the same codes and words: a header that does not read
// ("not_gguf", the walk's reason in the sentence), or a file that stops before its tensor data ends
// ("corrupt_download").
StartFailure unreadable_file(std::string_view reason);
// One of the codes above for a server that exited, or was stopped, while loading its model (not a time-out
// of a live server, an installer, a missing program or a missing model).
bool is_load_failure(std::string_view code);
StartFailure cut_short_file();

}  // namespace quorva::llm::server::errors
