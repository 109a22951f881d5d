// Why a server start failed: the standard-error capture and its limits, the failure classes from the
// server's own words, and the BackendError made of a transport failure or an error answer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <curl/curl.h>

#include "llm/backend_error.hpp"
#include "llm/server/errors.hpp"
#include "llm/server/spawn.hpp"
#include "llm/server/spawn/stderr_capture.hpp"
#include "runtime/process.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"

namespace quorva::llm::server {
namespace {

namespace capture = spawn::stderr_capture;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The real server's first lines: its build banner and system information.
const std::string kBanner =
    "build: 9019 (5b8f2e1c) with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n"
    "system info: n_threads = 4, n_threads_batch = 4, total_threads = 8\n"
    "\n"
    "system_info: n_threads = 4 (n_threads_batch = 4) / 8 | CPU : SSE3 = 1 | AVX = 1 |\n"
    "main: HTTP server is listening, hostname: 127.0.0.1, port: 11435, http threads: 7\n"
    "llama_model_loader: loaded meta data with 30 key-value pairs and 291 tensors from /m/x.gguf (version GGUF V3 (latest))\n";

// ---- capture ----

TEST(StderrCapture, CapKeepsTheNewestWholeLines) {
  std::string text;
  // Every line is 100 bytes with its line feed, so a cut at a line start leaves a multiple of 100.
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 700; ++i) capture::append_capped(text, line);  // 70,000 bytes
  EXPECT_LE(text.size(), capture::kCapBytes);
  EXPECT_EQ(text.size() % 100, 0u);  // starts at the beginning of a line
  // With the two checks above, this leaves one possible size: the largest multiple of 100 that
  // fits the cap. Cutting more than needed would fail here.
  EXPECT_GT(text.size(), capture::kCapBytes - 100);
}

// Without a line feed there is no line start to cut at, so a quarter of the text goes at once.
// That makes room for several more chunks; dropping only the excess would mean moving the whole
// text on every append near the cap.
TEST(StderrCapture, OneEndlessLineLosesItsFirstQuarterOnce) {
  std::string text;
  const std::string chunk(4096, 'y');
  std::size_t appended = 0;
  std::size_t cuts = 0;
  while (appended < 70'000) {
    const std::size_t before = text.size();
    capture::append_capped(text, chunk);
    appended += chunk.size();
    // If the text is shorter than the old text plus the chunk, a cut took place during this
    // append.
    if (text.size() < before + chunk.size()) {
      ++cuts;
      EXPECT_EQ(text.size(), (before + chunk.size()) - (before + chunk.size()) / 4);
    }
  }
  // Eighteen chunks of 4,096 bytes make 73,728 bytes, and a single cut must be enough for all of
  // them.
  EXPECT_EQ(cuts, 1u);
  EXPECT_LE(text.size(), capture::kCapBytes);

  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 30'000; ++i) capture::append_capped(wide, "\xC3\xA9");
  EXPECT_LE(wide.size(), capture::kCapBytes + 2);
  // Bytes of the form 10xxxxxx continue a character. 0xC3 masked with 0xC0 gives 0xC0 and may come
  // first; 0xA9 gives 0x80 and would mean the front was cut inside a character.
  EXPECT_NE(static_cast<unsigned char>(wide[0]) & 0xC0, 0x80);
}

// Lines with only white space are passed over, and the chosen line loses its surrounding blanks,
// including the carriage return of a CR LF ending. The limit of 200 counts characters, not bytes.
TEST(StderrCapture, ExcerptIsTheFirstNonBlankLineTrimmedAndCut) {
  EXPECT_EQ(capture::excerpt_of(""), "");
  EXPECT_EQ(capture::excerpt_of("\n  \n\t\n  error: x  \nnext\n"), "error: x");
  EXPECT_EQ(capture::excerpt_of("first\r\nsecond"), "first");
  const std::string long_line(300, 'e');
  EXPECT_EQ(capture::excerpt_of(long_line), std::string(200, 'e'));
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(capture::excerpt_of(accented).size(), 400u);  // 200 characters, none cut in half
}

TEST(StderrCapture, CharactersSplitBetweenChunksStayWhole) {
  runtime::process::Command cmd;
  // attach puts the callback on the command, so it has to run before the command is spawned. The
  // test calls that callback directly and needs no process.
  auto handle = capture::attach(cmd);
  ASSERT_TRUE(cmd.stderr_output.callback);
  // 0xC3 opens a two-byte character, so it is held back and the snapshot ends at "caf" until the
  // rest arrives.
  cmd.stderr_output.callback("caf\xC3");
  EXPECT_EQ(handle.snapshot(), "caf");
  cmd.stderr_output.callback("\xA9 ok\n\xFF\n");
  EXPECT_EQ(handle.snapshot(), "caf\xC3\xA9 ok\n\xEF\xBF\xBD\n");  // an invalid byte becomes U+FFFD
  // This byte starts a character that never gets finished. The drain has to settle it, and it
  // comes out as a replacement character instead of being lost.
  cmd.stderr_output.callback("\xE2");  // unfinished at the end
  // The drain takes the handle over, so no snapshot can be asked of it afterwards.
  auto drained = capture::drain_excerpt_and_full(std::move(handle));
  EXPECT_EQ(drained.full, "caf\xC3\xA9 ok\n\xEF\xBF\xBD\n\xEF\xBF\xBD");
  EXPECT_EQ(drained.excerpt, "caf\xC3\xA9 ok");
  // After the drain, late output is dropped.
  cmd.stderr_output.callback("late");

  // A handle that was never attached drains to empty texts, so callers need no special case.
  auto empty = capture::drain_excerpt_and_full(capture::StderrHandle());
  EXPECT_EQ(empty.full, "");
  EXPECT_EQ(empty.excerpt, "");
}

TEST(StderrCapture, ReadsARealChildWhileItRunsAndToTheEnd) {
  asio::io_context ctx;
  runtime::process::Command command;
  command.program = (testing::standin_dir() / "child_probe").string();
  // Each "err" writes its argument and a line feed to standard error, the first one only a blank
  // line. The sleep keeps the child alive, so output can be seen while it is still running.
  command.args = {"err", "", "err", "  first words  ", "sleep", "10000"};
  auto fut = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<std::pair<std::string, capture::Drained>> {
        runtime::process::Command cmd = std::move(command);
        // Attach first, then move the command into spawn: the callback has to travel with it.
        auto handle = capture::attach(cmd);
        auto child = co_await runtime::process::spawn(std::move(cmd));
        // The exception ends the coroutine, travels through the future and comes out of fut.get(),
        // where it fails the test.
        if (!child) throw std::runtime_error(child.error().text());
        std::string seen;
        // Polls up to 200 times at 20 ms, about four seconds, and stops as soon as the words
        // appear.
        for (int i = 0; i < 200 && seen.find("first words") == std::string::npos; ++i) {
          asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
          // Waiting on a timer gives the io_context back to its other work. Sleeping in the thread
          // would hold up everything else that runs on it.
          co_await t.async_wait(asio::use_awaitable);
          seen = handle.snapshot();
        }
        // The child still runs; stopping it hands over everything.
        auto drained = co_await spawn::stop_and_drain(*child, std::move(handle));
        co_return std::pair{seen, drained};
      },
      asio::use_future);
  // Runs the coroutine to its end on this thread. Only then can get() return without blocking for
  // good.
  ctx.run();
  auto [seen, drained] = fut.get();
  EXPECT_EQ(seen, "\n  first words  \n");
  // The full text keeps blank lines and indentation, while the excerpt skips the blank line and
  // trims the other.
  EXPECT_EQ(drained.full, "\n  first words  \n");
  EXPECT_EQ(drained.excerpt, "first words");
}

// ---- start-failure classes ----

constexpr const char* kNoOutput =
    "The engine produced no output before failing. Check About \u2192 Copy diagnostic and re-try; if it persists, "
    "report the dump.";

// The file name is judged before the text: "anything" with an mmproj name is already mmproj_only.
// The name matches in any case, by prefix or by containing "mmproj-" or "mmproj.". Among the text
// rules the order matters as well: an unknown architecture wins even when "Out Of Memory" follows
// it.
TEST(StartFailure, PhraseRulesInTheirOrder) {
  struct Case {
    std::string text;
    std::string hint;
    const char* code;
  } cases[] = {
      {"anything", "mmproj-model-f16.gguf", "mmproj_only"},
      {"", "MMPROJ.gguf", "mmproj_only"},
      {"", "mmprojector.gguf", "mmproj_only"},
      {"", "model-mmproj", "model_load_failed"},  // neither "mmproj-" nor "mmproj." nor a prefix
      {"clip: mmproj file has no projector", "", "mmproj_only"},
      {"model has no inference tensors", "", "mmproj_only"},
      {"tensor type 40 not supported", "", "quant_unsupported"},
      {"UNKNOWN FTYPE 99", "", "quant_unsupported"},
      {"invalid magic number", "", "not_gguf"},
      {"bad magic in GGUF file", "", "not_gguf"},
      {"read error: expected at least 4096 bytes", "", "corrupt_download"},
      {"file is truncated", "", "corrupt_download"},
      {"error: unknown model architecture: 'foo'", "", "unsupported_arch"},
      {"error: unknown model architecture: 'foo'\nOut Of Memory", "", "unsupported_arch"},
      {"CUDA error: out of memory", "", "model_too_large"},
      {"ErrorOutOfDeviceMemory VK_ERROR_OUT_OF_DEVICE_MEMORY", "", "model_too_large"},
      {"", "", "model_load_failed"},
  };
  for (const auto& c : cases) {
    // The output carries both text and hint, because several cases share an empty text and differ
    // only in the file name.
    EXPECT_EQ(errors::classify_stderr(c.text, c.hint).code, c.code) << c.text << " / " << c.hint;
  }
  EXPECT_EQ(errors::classify_stderr("out of memory").message,
            "The engine ran out of memory while loading this model. Try a smaller quantization.");
  EXPECT_EQ(errors::classify_stderr("truncated").message,
            "The file failed integrity check \u2014 it looks incomplete. Tap Retry to download it again.");
  // The catch-all has no message of its own here. classify_stderr_with_excerpt fills it from the
  // captured text.
  EXPECT_EQ(errors::classify_stderr("nothing known").message, "");
}

// The choice goes in steps: the first line with a telling word, else the last line that is not
// routine output, else the first line. In the third case "error loading model: xyz" therefore wins
// over the later "failed later", and its blanks are trimmed. The quoted line is cut to 220
// characters, here "error " and 214 of the 500 letters.
TEST(StartFailure, CatchAllMessageQuotesTheMostTellingLine) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", kNoOutput},
      {"llm_load_tensors: a\nllm_load_tensors: b\nterminate called\n", "Engine: terminate called"},
      {"print_info: x\nmain: y\n  error loading model: xyz  \nfailed later\n", "Engine: error loading model: xyz"},
      {"warning: something failed\nplain line\n", "Engine: plain line"},  // noise never counts, even with a word
      {"build: 1\nmain: 2\n", "Engine: build: 1"},                         // only noise: the first line
      {"error " + std::string(500, 'z'), "Engine: error " + std::string(214, 'z')},
  };
  for (const auto& c : cases) {
    const auto f = errors::classify_stderr_with_excerpt(c.text);
    EXPECT_EQ(f.code, "model_load_failed") << c.text;
    EXPECT_EQ(f.message, c.message) << c.text;
  }
  // A text that matches a specific rule keeps that rule's code; the excerpt is only for the
  // catch-all.
  EXPECT_EQ(errors::classify_stderr_with_excerpt("out of memory").code, "model_too_large");
}

// Two things must hold: the text contains one of the probe's phrases, in any case, and shows no
// sign that the start got past it. The tensor loading line, the "successfully fit params" line and
// the memory breakdown each count as such a sign.
TEST(StartFailure, DeviceMemoryProbeHang) {
  EXPECT_TRUE(errors::looks_like_device_memory_probe_hang("... getting device memory data ..."));
  EXPECT_TRUE(errors::looks_like_device_memory_probe_hang("COMMON_PARAMS_FIT_IMPL: start"));
  EXPECT_FALSE(errors::looks_like_device_memory_probe_hang("getting device memory data\nload_tensors: ..."));
  EXPECT_FALSE(errors::looks_like_device_memory_probe_hang("common_params_fit_impl\nsuccessfully fit params"));
  EXPECT_FALSE(errors::looks_like_device_memory_probe_hang("common_params_fit_impl\ncommon_memory_breakdown_print:"));
  EXPECT_FALSE(errors::looks_like_device_memory_probe_hang(""));
}

// Each tail follows the same banner, as in a real capture. The banner itself mentions GGUF,
// loading and memory layout words, so the rules may react only to the line that reports the
// failure.
TEST(StartFailure, WholeCapturesAreClassifiedFromTheirTellingLinesNotTheBanner) {
  struct Case {
    std::string tail;
    std::string model;
    const char* code;
    std::string message;
  } cases[] = {
      {"gguf_init_from_file_impl: invalid magic characters: 'abcd', expected 'GGUF'\n"
       "llama_model_load: error loading model: llama_model_loader: failed to load model from /m/x.gguf\n",
       "x.gguf", "not_gguf",
       // A file on this computer: the loader's words, not a download's advice.
       "The model file could not be read: gguf_init_from_file_impl: invalid magic characters: 'abcd', expected 'GGUF'"},
      {"llama_model_load: error loading model: unknown model architecture: 'quorva-x'\n", "x.gguf", "unsupported_arch",
       ""},
      {"ggml_backend_cuda_buffer_type_alloc_buffer: allocating 8192.00 MiB on device 0: cudaMalloc failed: out of memory\n",
       "x.gguf", "model_too_large", ""},
      {"llama_model_load: error loading model: tensor 'blk.0' data is not within the file bounds\n", "x.gguf",
       "model_load_failed", "Engine: llama_model_load: error loading model: tensor 'blk.0' data is not within the file bounds"},
      {"", "mmproj-x-f16.gguf", "mmproj_only", ""},
      // Nothing telling: the catch-all quotes the last line that is not routine output.
      {"", "x.gguf", "model_load_failed", "Engine: system info: n_threads = 4, n_threads_batch = 4, total_threads = 8"},
  };
  for (const auto& c : cases) {
    // The model's file name goes in as the hint, which is how the mmproj case is recognised
    // although its tail is empty.
    const auto f = errors::classify_start_failure(kBanner + c.tail, c.model);
    EXPECT_EQ(f.code, c.code) << c.tail;
    // An empty message in the table means that only the code is checked for that case, not that
    // the message should be empty.
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message) << c.tail;
    }
  }
  // The banner's own "gguf" and the loader's words do not make a healthy-looking tail "not_gguf".
  EXPECT_EQ(errors::first_telling_line(kBanner), "");
  // The line comes back as written, with its prefix and the double space inside it, even though
  // "srv" lines also appear in ordinary output.
  EXPECT_EQ(errors::first_telling_line(kBanner + "srv  load_model: failed to load model, 'x'\n"),
            "srv  load_model: failed to load model, 'x'");
}

// The server quotes back every path it was given. The same failures with the model in a folder, and under a
// name, full of the rules' words: the code and the line come from what the server said, and the line names
// the file alone.
TEST(StartFailure, WordsInsideTheQuotedPathsCountForNothing) {
  // The folder name holds phrases from several rules at once, so a rule that looked at the raw
  // text would pick the wrong class in every case below.
  const std::string dir = "/home/u/truncated, unknown model architecture, out of memory, invalid magic, mmproj projector";
  const std::string model = dir + "/aa-type-unknown.gguf";
  const std::string mmproj = dir + "/mmproj-aa-f16.gguf";
  // Announces the load and repeats the full path. It comes before any failure, so treating it as
  // telling would hide the real cause behind it.
  const std::string loading = "srv    load_model: loading model '" + model + "'\n";
  const std::string loaded = "llama_model_loader: loaded meta data with 3 key-value pairs and 1 tensors from " + model + "\n";
  // This line does report a failure, but without its reason. It is quoted only when no earlier
  // line says more, and then with the folder removed.
  const std::string failed_from =
      "llama_model_load: error loading model: llama_model_loader: failed to load model from " + model + "\n";
  struct Case {
    std::string tail;
    const char* code;
    std::string message;
  } cases[] = {
      {loading +
           "gguf_init_from_file_impl: tensor 'blk.0.attn_q.weight' has invalid ggml type 99 (NONE)\n"
           "gguf_init_from_file_impl: failed to read tensor info\n" + failed_from,
       "model_load_failed", "Engine: gguf_init_from_file_impl: tensor 'blk.0.attn_q.weight' has invalid ggml type 99 (NONE)"},
      // Nothing but the server's own words after the announcement: a path is shortened in the line shown.
      {loading + failed_from, "model_load_failed",
       "Engine: llama_model_load: error loading model: llama_model_loader: failed to load model from aa-type-unknown.gguf"},
      {loading + "srv    load_model: failed to load multimodal model, '" + mmproj + "'\n", "model_load_failed",
       "Engine: srv    load_model: failed to load multimodal model, 'mmproj-aa-f16.gguf'"},
      // The announcement is never the cause, and a load that says nothing else falls back as before.
      {loading + loaded, "model_load_failed",
       "Engine: system info: n_threads = 4, n_threads_batch = 4, total_threads = 8"},
      // A word outside the paths still counts.
      {loading + "gguf_init_from_file_impl: file is truncated\n" + failed_from, "corrupt_download",
       "The file failed integrity check \u2014 it looks incomplete. Tap Retry to download it again."},
      {loading + "llama_model_load: error loading model: unknown model architecture: 'quorva-x'\n", "unsupported_arch",
       "This model uses a newer architecture Quorva doesn't recognize yet. Update the app or try another model."},
  };
  // The projector's path is listed beside the model's because the server quotes that one as well.
  const std::vector<std::string> paths = {model, mmproj};
  for (const auto& c : cases) {
    const std::string text = kBanner + c.tail;
    // The paths are masked before the rules run, so phrases in folder and file names cannot match.
    // The code then rests on words the server added itself: "file is truncated" still gives
    // corrupt_download.
    const auto f = errors::classify_start_failure(text, "aa-type-unknown.gguf", paths);
    EXPECT_EQ(f.code, c.code) << c.tail;
    EXPECT_EQ(f.message, c.message) << c.tail;
    // The excerpt variant is a separate way to the message, so it too is checked for leaking the
    // folder.
    EXPECT_EQ(errors::classify_stderr_with_excerpt(text, "aa-type-unknown.gguf", paths).message.find(dir),
              std::string::npos);
  }
  // Without the paths, the folder's words would decide: what the masking is for.
  EXPECT_EQ(errors::classify_stderr(loading + failed_from).code, "mmproj_only");
  // The same text as above, now with the paths given: the projector words disappear with the
  // folder and the plain load failure remains.
  EXPECT_EQ(errors::classify_stderr(loading + failed_from, "", paths).code, "model_load_failed");
  // The model's file name (the hint) is masked in the text as well: the smoke test's line names only it.
  EXPECT_EQ(errors::classify_stderr("failed to load model from truncated-q4.gguf", "truncated-q4.gguf").code,
            "model_load_failed");
  // Both lines are routine apart from the words in the path. With the path masked nothing telling
  // is left, so the result is empty.
  EXPECT_EQ(errors::first_telling_line(kBanner + loading + loaded, 200, paths), "");
  // The probe's phrase occurs only in a folder name here, and a masked path must not pass for a
  // hanging probe.
  EXPECT_FALSE(errors::looks_like_device_memory_probe_hang(
      "srv    load_model: loading model '/m/common_params_fit_impl/x.gguf'\n", std::vector<std::string>{"/m/common_params_fit_impl/x.gguf"}));
}

// The announcement is "loading model" right after an optional prefix, in any case, with nothing or
// a quoted path behind it. A word before it, as in "failed loading model", makes the line a
// failure report, and "loading model tensors" is a different step. Mistaking the former for an
// announcement would discard the cause.
TEST(StartFailure, OnlyTheServersAnnouncementReadsAsTheLoad) {
  EXPECT_TRUE(errors::is_load_announcement("srv    load_model: loading model '<path>'"));
  EXPECT_TRUE(errors::is_load_announcement("main: loading model"));
  EXPECT_TRUE(errors::is_load_announcement("Loading model '/m/x.gguf'"));
  EXPECT_FALSE(errors::is_load_announcement("llama_model_load: error loading model: x"));
  EXPECT_FALSE(errors::is_load_announcement("srv    load_model: failed loading model '/m/x.gguf'"));
  EXPECT_FALSE(errors::is_load_announcement("load_tensors: loading model tensors, this can take a while..."));
}

// ---- backend errors ----

TEST(BackendErrorMapping, ServerErrorTextsByPhrase) {
  // The text names both a failed load and a lack of memory. The memory rule has to come first,
  // because it tells the user more.
  EXPECT_EQ(classify_server_error("failed to load model: out of memory"), BackendError::too_large());
  EXPECT_EQ(classify_server_error("Insufficient Memory"), BackendError::too_large());
  EXPECT_EQ(classify_server_error("unable to load model"), BackendError::model_load_failed("unable to load model"));
  EXPECT_EQ(classify_server_error("unknown model architecture: 'foo'"), BackendError::unsupported());
  EXPECT_EQ(classify_server_error("Loading model"), BackendError::unsupported());
  // Unrecognised words are not passed on; a fixed sentence takes their place.
  EXPECT_EQ(classify_server_error("something else"), BackendError::internal("engine returned an error"));
  // The text is 501 characters long. The match ignores case, but the detail keeps the server's own
  // spelling and is cut to the first 200 characters.
  const std::string long_text = "Failed To Load Model " + std::string(480, 'q');
  EXPECT_EQ(classify_server_error(long_text), BackendError::model_load_failed(long_text.substr(0, 200)));
}

TEST(BackendErrorMapping, ErrorAnswersOfTheServer) {
  testing::LogCapture logs;
  // Covers the sources of the text in turn: error.message, error as a string, then the raw body
  // when it is not JSON, as with "Out Of Memory". With an empty body or an empty message the
  // endpoint and status are named instead. Status 599 has no standard reason phrase, so the number
  // stands alone.
  struct Case {
    long status;
    std::string body;
    BackendError expected;
  } cases[] = {
      {500, R"({"error":{"message":"failed to load model: out of memory"}})", BackendError::too_large()},
      {500, R"({"error":{"message":"unable to load model"}})", BackendError::model_load_failed("unable to load model")},
      {400, R"({"error":"unknown model architecture: 'foo'"})", BackendError::unsupported()},
      {503, R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})", BackendError::unsupported()},
      {500, R"({"error":{"code":500}})", BackendError::internal("engine returned an error")},
      {500, "Out Of Memory", BackendError::too_large()},
      {502, "", BackendError::internal("engine /v1/chat/completions returned 502 Bad Gateway")},
      {500, R"({"error":{"message":""}})", BackendError::internal("engine /v1/chat/completions returned 500 Internal Server Error")},
      {599, "", BackendError::internal("engine /v1/chat/completions returned 599")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend_error_from_response(c.status, c.body, "/v1/chat/completions"), c.expected) << c.body;
  }
  // text() is a general sentence without the detail, so the server's words must be read from the
  // detail itself.
  EXPECT_EQ(BackendError::model_load_failed("x").text(), "model failed to load");
  const auto warned = logs.with_message("engine returned error response");
  // Stops the test when nothing was logged, since front() on an empty list is undefined.
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.front().target, "quorva_desktop_lib::llm::server::errors");
  EXPECT_EQ(testing::LogCapture::field(warned.front(), "endpoint"), "/v1/chat/completions");
  // Three cases come without usable text: the 502 and 599 with empty bodies, and the 500 whose
  // message is an empty string.
  EXPECT_EQ(logs.count("engine returned empty error response"), 3u);
}

TEST(BackendErrorMapping, TransportFailures) {
  // Only a failed connection sets connect, and that flag decides the class: the server counts as
  // unreachable, and curl's own message is kept as the detail.
  const auto refused = transport_failure_from_curl(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9");
  EXPECT_TRUE(refused.connect);
  EXPECT_EQ(map_transport_error(refused), BackendError::unreachable("Failed to connect to 127.0.0.1 port 9"));
  // A timeout may also strike after the connection was made, so it maps to an internal error. With
  // no message given, the detail falls back to curl's standard text for the code and is never
  // empty.
  const auto slow = transport_failure_from_curl(CURLE_OPERATION_TIMEDOUT, "");
  EXPECT_FALSE(slow.connect);
  EXPECT_EQ(map_transport_error(slow).kind, BackendError::Kind::internal);
  EXPECT_EQ(map_transport_error(slow).detail, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

}  // namespace
}  // namespace quorva::llm::server
