// A stand-in for llama.cpp's `llama-server`, as the engine drives it: the flags the launch code can emit,
// standard-error output that starts with the build banner, "/health" answering 503 "Loading model" while
// the model "loads" and 200 afterwards, "/completion" and "/v1/chat/completions" streamed (server-sent
// events) and whole, and the real program's failures on request.
//
// Behaviour (QUORVA_STANDIN_BEHAVIOR, or the string key "quorva.standin.behavior" of the GGUF file given
// with -m, which wins so that one run can serve a good and a failing model):
//   ok                 load, then serve (the default)
//   hang               never finish loading: /health stays 503
//   no_listen          never bind the port; stay alive, silent
//   early_exit         exit 1 after the banner without a word
//   crash              "terminate called ..." and abort
//   oom                CUDA out-of-memory lines, exit 1
//   unknown_arch       "unknown model architecture: 'quorva-x'", exit 1
//   truncated          "tensor ... data is not within the file bounds", exit 1 (also for a file that stops
//                      before the tensor data its header describes ends)
//   mmproj_fail        "failed to load multimodal model" when --mmproj is given, exit 1
//   memory_probe_hang  dies (SIGSEGV) while fitting the model to device memory
//   port_in_use        fail as if the port were taken
//   chat_error         chat and completion answer QUORVA_STANDIN_CHAT_STATUS (500) with
//                      {"error":{"code":..,"message":QUORVA_STANDIN_CHAT_ERROR,"type":..}}
//   slow_chat          chat and completion answer after QUORVA_STANDIN_CHAT_DELAY_MS (3000)
// A missing model or projector file, a file that is not GGUF, a tensor of a type ggml does not know, an
// unknown flag or a bad flag value fail as the real program does. Other variables:
//   QUORVA_STANDIN_RECORD_FILE     write {"argv":[...],"env":{...},"pid":n} there at start (each argument
//                                  as diagnostics::text::escape writes it, so a byte that is not UTF-8
//                                  reads "\x{ff}"; the env part holds every LLAMA_* and *_VISIBLE_DEVICES
//                                  variable)
//   QUORVA_STANDIN_LOAD_MS         how long loading takes (0); GGUF key "quorva.standin.load_ms" wins
//   QUORVA_STANDIN_TOKENS          tokens per generation, whatever the request asks (default: its
//                                  max_tokens / n_predict, else 8); sent as fast as possible
//   QUORVA_STANDIN_TOKEN_DELAY_MS  pause before each token (0)
//   QUORVA_STANDIN_TOKEN_INTERVAL_US  streamed tokens on a fixed schedule this far apart (0: none); GGUF
//                                  key "quorva.standin.token_interval_us" wins
//   QUORVA_STANDIN_TOKEN_CLOCK     "1": each streamed token is the CLOCK_MONOTONIC time of its write in
//                                  nanoseconds, in decimal, then a blank (for latency benchmarks)
//   QUORVA_STANDIN_REASONING_TOKENS  chat: reasoning_content deltas before the content (0)
// As the real program: LLAMA_API_KEY makes every route but the health, model-list and root ones answer 401
// without the key; each LLAMA_ARG_* variable draws a warning.

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/text.hpp"
#include "llm/gguf_meta.hpp"

// Plays the part of a model server: it parses the launch flags, binds the port, lets a detached
// thread answer HTTP, and meanwhile walks through loading the model on the main thread. What the
// environment and the model file ask for is settled into one Server object before its atomic ready
// flag is set; until then the handler that runs ahead of the routes answers 503. Failures while
// loading print their lines and leave through _Exit, because the listener thread still uses that
// object. After loading, the main thread sleeps on a pipe until a signal handler wakes it to stop.
extern char** environ;

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace gguf = quorva::llm::gguf_meta;

// Build and commit appear in the --version text, in the start banner and, joined as
// "b9019-5b8f2e1c", in the system_fingerprint of chat answers, so the three agree as long as they
// are taken from here.
constexpr const char* kBuild = "9019";
constexpr const char* kCommit = "5b8f2e1c";

// The flush after each line puts the text in front of whoever reads the pipe before the process
// can end by abort or a signal, neither of which would write out buffered output.
void err_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Once the listener thread runs, nothing may tear the server down under it.
[[noreturn]] void die(int code) {
  std::fflush(stderr);
  // _Exit runs no atexit handlers and no static destructors, so the detached listener thread
  // cannot meet half-destroyed state. It does not flush stdio either, hence the flush before it.
  std::_Exit(code);
}

// Keeps unset apart from set but empty: unset gives nullopt, an empty variable gives "". The
// chat_error message depends on this, since an empty message there means an empty body while an
// unset one means the default text.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Unset, empty, non-numeric and out-of-range values all give the fallback. std::stol stops at the
// first character that is not a digit, so "12ms" reads as 12, and a negative number is passed on
// to the caller as it is.
long env_number(const char* name, long fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  try {
    return std::stol(*v);
  } catch (const std::exception&) {
    return fallback;
  }
}

const char* kUsage =
    "-m,    --model FNAME                    model path to load\n"
    "--host HOST                             ip address to listen (default: 127.0.0.1)\n"
    "--port PORT                             port to listen (default: 8080)\n"
    "-c,    --ctx-size N                     size of the prompt context (default: 4096, 0 = loaded from model)\n"
    "-ngl,  --gpu-layers, --n-gpu-layers N   max. number of layers to store in VRAM\n";

// ---- command line ----

struct Options {
  // Left unset when no -m is given. main then skips the whole load, names the model "router" and
  // is ready at once.
  std::optional<std::string> model;
  std::string host = "127.0.0.1";
  int port = 8080;
  int ctx = 4096;
  int gpu_layers = -1;
  std::optional<std::string> mmproj;
  std::optional<std::string> chat_template_file;
  std::optional<std::string> chat_template;
};

// A normal exit is fine here because the command line is parsed before the listener thread exists;
// later failures go through die instead.
[[noreturn]] void bad_value(const std::string& flag, const std::string& what) {
  std::fprintf(stderr, "error while handling argument \"%s\": %s\n\nusage:\n%s\n\nto show complete usage, run with -h\n",
               flag.c_str(), what.c_str(), kUsage);
  std::exit(1);
}

// Walks the arguments from left to right and ends the process at the first one it does not accept,
// so a returned Options came from a command line that passed every check. When a flag is repeated,
// the last value wins.
Options parse_args(int argc, char** argv) {
  Options o;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Takes the argument after the flag and moves the loop's own index onto it. For "-c 4096
    // --jinja" at i = 0 it returns args[1] and leaves i at 1, so the next round reads "--jinja".
    // The reference named flag still points at "-c", which keeps the error text right. A value
    // that begins with a dash is taken like any other.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) bad_value(flag, "expected value for argument");
      return args[++i];
    };
    // std::stoi throws both for text with no leading number and for one that does not fit an int;
    // either ends in bad_value with the exception's text. Trailing characters pass: "80x" gives
    // 80.
    auto as_int = [&](const std::string& v) {
      try {
        return std::stoi(v);
      } catch (const std::exception& e) {
        bad_value(flag, e.what());
      }
    };
    auto as_float = [&](const std::string& v) {
      try {
        return std::stof(v);
      } catch (const std::exception& e) {
        bad_value(flag, e.what());
      }
    };
    if (flag == "-h" || flag == "--help") {
      std::printf("%s", kUsage);
      std::exit(0);
    } else if (flag == "--version") {
      std::fprintf(stderr, "version: %s (%s)\nbuilt with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n", kBuild,
                   kCommit);
      std::exit(0);
    } else if (flag == "-m") {
      o.model = value();
    } else if (flag == "--host") {
      o.host = value();
    } else if (flag == "--port") {
      o.port = as_int(value());
    } else if (flag == "-c") {
      o.ctx = as_int(value());
    } else if (flag == "-ngl") {
      o.gpu_layers = as_int(value());
    } else if (flag == "--threads" || flag == "--batch-size") {
      // The number is parsed only so that a bad one is refused; the result is dropped.
      as_int(value());
    } else if (flag == "--flash-attn") {
      const std::string v = value();
      static const char* known[] = {"on", "enabled", "true", "1", "off", "disabled", "false", "0", "auto", "-1"};
      bool ok = false;
      for (const char* k : known) ok = ok || v == k;
      if (!ok) {
        std::fprintf(stderr, "error: unknown value for --flash-attn: '%s'\n", v.c_str());
        std::exit(1);
      }
    } else if (flag == "--rope-freq-base" || flag == "--rope-freq-scale") {
      as_float(value());
    } else if (flag == "--tensor-split") {
      std::string v = value();
      std::size_t start = 0;
      // Checks each share between commas or slashes. With "3,1" the pieces are "3" and then "1",
      // where no separator is left and the loop stops. The comparison is <= so that "3," still
      // yields the empty last piece, which std::stof refuses; an empty value is refused the same
      // way.
      while (start <= v.size()) {
        const auto sep = v.find_first_of(",/", start);
        as_float(v.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
    } else if (flag == "--mmproj") {
      o.mmproj = value();
    } else if (flag == "--chat-template-file") {
      const std::string path = value();
      // The template is opened only to fail early when it cannot be read; its path is kept, its
      // content is not.
      std::ifstream in(path);
      if (!in) {
        std::fprintf(stderr, "error: failed to open file '%s'\n", path.c_str());
        std::exit(1);
      }
      o.chat_template_file = path;
    } else if (flag == "--chat-template") {
      o.chat_template = value();
    } else if (flag == "--jinja" || flag == "--mlock") {
    } else {
      // Only the spellings compared above are accepted. The longer forms that the usage text
      // lists, such as --model or --ctx-size, end here too.
      std::fprintf(stderr, "error: invalid argument: %s\n", flag.c_str());
      std::exit(1);
    }
  }
  return o;
}

// main calls this before parsing, so the record exists even when the flags are then refused. The
// program name, argv[0], is left out of the list.
void write_record(int argc, char** argv) {
  auto path = env("QUORVA_STANDIN_RECORD_FILE");
  if (!path) return;
  json record;
  record["argv"] = json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(quorva::diagnostics::text::escape(argv[i]));
  record["env"] = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (name.starts_with("LLAMA_") || name.ends_with("_VISIBLE_DEVICES")) record["env"][name] = entry.substr(eq + 1);
  }
  record["pid"] = ::getpid();
  // Written under another name and then renamed, so a test that waits for the record finds either
  // no new file or a whole one. The temporary stream is destroyed at the end of its own statement,
  // which closes and flushes it before the rename.
  const std::string tmp = *path + ".tmp";
  std::ofstream(tmp) << record.dump();
  std::rename(tmp.c_str(), path->c_str());
}

// ---- the model file ----

struct ModelFacts {
  // Empty means that the model file asks for nothing, and the behaviour from the environment stays
  // in force.
  std::string behavior;
  // Optional so that a file can ask for 0 and still override a delay from the environment; unset
  // leaves that delay alone. The token interval below works the same way.
  std::optional<long> load_ms;
  std::optional<long> token_interval_us;
  std::string arch = "llama";
  std::uint64_t kv_count = 0;
  bool cut_short = false;
};

// Prints the chain of lines that ends a failed load and exits with 1. The specific cause stands
// only in the first line, and the rest name just the model. Callers rely on it not returning and
// do no checks afterwards.
[[noreturn]] void fail_load(const std::string& model, const std::string& error) {
  err_line("llama_model_load: error loading model: " + error);
  err_line("llama_model_load_from_file_impl: failed to load model");
  err_line("common_init_from_params: failed to load model '" + model + "'");
  err_line("srv    load_model: failed to load model, '" + model + "'");
  err_line("srv    operator(): operator(): cleaning up before exit...");
  err_line("main: exiting due to model loading error");
  die(1);
}

// Reads the header as the real loader would complain about it; exits on a file it cannot load.
ModelFacts read_model(const std::string& path) {
  ModelFacts facts;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    err_line("gguf_init_from_file: failed to open GGUF file '" + path + "' (" + std::strerror(errno) + ")");
    fail_load(path, "failed to load model '" + path + "'");
  }
  char magic[4];
  // The first four bytes are read with plain stdio before the GGUF reader is opened, so that a
  // missing file, one shorter than four bytes and one with another magic each get their own
  // message.
  const std::size_t got = std::fread(magic, 1, 4, f);
  std::fclose(f);
  if (got < 4) {
    err_line("gguf_init_from_file_impl: failed to read magic");
    fail_load(path, "llama_model_loader: failed to load model from " + path);
  }
  if (std::memcmp(magic, "GGUF", 4) != 0) {
    std::string shown(magic, 4);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    err_line("gguf_init_from_file_impl: invalid magic characters: '" + shown + "', expected 'GGUF'");
    fail_load(path, "llama_model_loader: failed to load model from " + path);
  }

  auto reader = gguf::GgufReader::open(path);
  if (!reader) fail_load(path, "failed to read header");
  auto& r = *reader;
  // The magic was compared above, so the reader steps over its four bytes. The version, the tensor
  // count and the key-value count follow in that order, and each read moves the position, so these
  // calls cannot be reordered.
  r.skip(4);
  auto version = gguf::read_u32(r);
  auto tensors = gguf::read_u64(r);
  auto kvs = gguf::read_u64(r);
  if (!version || !tensors || !kvs) {
    err_line("gguf_init_from_file_impl: failed to read header");
    fail_load(path, "llama_model_loader: failed to load model from " + path);
  }
  facts.kv_count = *kvs;
  for (std::uint64_t i = 0; i < *kvs; ++i) {
    auto key = gguf::read_gguf_string(r);
    // The type is read only when the key was; otherwise the key's error is wrapped in the same
    // result type, so that the one check below covers both reads.
    auto type = key ? gguf::read_u32(r) : gguf::GgufResult<std::uint32_t>(std::unexpected(key.error()));
    if (!key || !type) {
      err_line("gguf_init_from_file_impl: failed to read key-value pairs");
      fail_load(path, "llama_model_loader: failed to load model from " + path);
    }
    // A key that is handled here must use up its own value and then continue, because the next key
    // starts right behind it. If the key has another type than string, it falls through to
    // skip_value like a key that is not known.
    if (*key == "quorva.standin.behavior" && *type == gguf::kTypeString) {
      if (auto v = gguf::read_gguf_string(r)) facts.behavior = *v;
      continue;
    }
    if (*key == "general.architecture" && *type == gguf::kTypeString) {
      if (auto v = gguf::read_gguf_string(r)) facts.arch = *v;
      continue;
    }
    if (*key == "quorva.standin.load_ms") {
      // The value is kept only when the read succeeded and also yielded a number; the two tests
      // are for these two layers. Otherwise load_ms stays unset and the environment decides.
      if (auto v = gguf::read_uint_value(r, *type); v && *v) facts.load_ms = static_cast<long>(**v);
      continue;
    }
    if (*key == "quorva.standin.token_interval_us") {
      if (auto v = gguf::read_uint_value(r, *type); v && *v) facts.token_interval_us = static_cast<long>(**v);
      continue;
    }
    // Values of no interest still have to be stepped over to reach the next key, so one that
    // cannot be skipped makes the rest of the header unreadable and ends the load.
    if (!gguf::skip_value(r, *type)) {
      err_line("gguf_init_from_file_impl: failed to read key-value pairs");
      fail_load(path, "llama_model_loader: failed to load model from " + path);
    }
  }
  // As the real loader, a tensor of a type ggml does not know fails the header. A description that does not
  // read whole is left to the program's own header check, which refuses such a file before any start.
  constexpr std::uint32_t kGgmlTypeCount = 40;
  // Each description is read in file order: name, number of dimensions, that many 64-bit sizes,
  // type and a 64-bit offset. Leaving the loop early is not an error here; the load goes on with
  // the facts gathered so far.
  for (std::uint64_t i = 0; i < *tensors; ++i) {
    auto name = gguf::read_gguf_string(r);
    if (!name) break;
    auto dims = gguf::read_u32(r);
    if (!dims || *dims > 4) break;
    bool whole = true;
    for (std::uint32_t d = 0; d < *dims && whole; ++d) whole = gguf::read_u64(r).has_value();
    if (!whole) break;
    auto type = gguf::read_u32(r);
    // The offset is read and dropped, just to place the reader at the next tensor's name.
    if (!type || !gguf::read_u64(r)) break;
    // Type numbers count from 0, so 39 is the last one accepted and 40 the first refused.
    if (*type >= kGgmlTypeCount) {
      err_line("gguf_init_from_file_impl: tensor '" + *name + "' has invalid ggml type " + std::to_string(*type) +
               " (NONE)");
      err_line("gguf_init_from_file_impl: failed to read tensor info");
      fail_load(path, "llama_model_loader: failed to load model from " + path);
    }
  }
  // As the real server, a file that stops before its tensor data ends fails when the tensors load.
  if (auto extent = gguf::walk_gguf_header(path); extent && extent->cut_short()) facts.cut_short = true;
  return facts;
}

// ---- generation ----

const char* kWords[] = {"Hello", " from", " the", " stand", "-in", " llama", " server", "."};

// The words repeat after eight: token 7 is ".", token 8 is "Hello" again. Each word carries its
// own leading blank where it needs one, so joining the tokens gives readable text.
std::string token_text(std::size_t i) {
  return kWords[i % (sizeof kWords / sizeof kWords[0])];
}

// Makes 32 letters and digits from a small linear congruential generator. The seed mixes a
// per-process counter with the process id, so answers of one run start from different seeds; the
// counter is atomic because requests are handled on several threads. The character is picked from
// the upper bits, as the low bits of such a generator repeat after short cycles. Good for telling
// answers apart, not for secrets.
std::string random_id() {
  static const char chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static std::atomic<unsigned> seq{1};
  unsigned x = seq++ * 2654435761u ^ static_cast<unsigned>(::getpid());
  std::string out;
  for (int i = 0; i < 32; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(chars[(x >> 16) % 62]);
  }
  return out;
}

long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Used by the route handlers, with "code" first. middleware_body holds the same fields with "code"
// last, for answers given outside the route handlers; the JSON type keeps insertion order, so the
// two bodies differ in bytes.
std::string error_body(int code, const std::string& message, const std::string& type) {
  json e;
  e["error"] = {{"code", code}, {"message", message}, {"type", type}};
  return e.dump();
}

std::string middleware_body(const std::string& message, const std::string& type, int code) {
  json e;
  e["error"] = {{"message", message}, {"type", type}, {"code", code}};
  return e.dump();
}

// Names the error type for the status that chat_error is told to answer. A status not listed, such
// as 429 or 500, becomes "server_error".
std::string type_for(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 501: return "not_supported_error";
    case 503: return "unavailable_error";
    default: return "server_error";
  }
}

// Shared by the main thread, which fills it in, and the HTTP threads, which read it. It must
// outlive the detached listener, so main keeps it on the heap and, once the listener runs, leaves
// only by ways that do not destroy it.
struct Server {
  Options opts;
  std::string behavior;
  // The last path component of the model file, or "router" without one; generation answers and the
  // model list report it as the model's name.
  std::string alias;
  // Set once, after behavior and the token settings have their final values. Handlers read those
  // plain fields only after seeing true here, so they need no lock; writing them after this point
  // would be a data race.
  std::atomic<bool> ready{false};
  httplib::Server http;

  // Order of precedence: the forced count from the environment, where 0 is allowed, then the
  // request's own key, then max_tokens, then 8. Request values count only when they are integers
  // above zero, so n_predict -1 with max_tokens 16 gives 16, and n_predict -1 alone gives 8.
  std::size_t token_count(const json& body, const char* key) const {
    const long forced = env_number("QUORVA_STANDIN_TOKENS", -1);
    if (forced >= 0) return static_cast<std::size_t>(forced);
    if (body.contains(key) && body[key].is_number_integer() && body[key].get<long>() > 0) {
      return static_cast<std::size_t>(body[key].get<long>());
    }
    if (body.contains("max_tokens") && body["max_tokens"].is_number_integer() && body["max_tokens"].get<long>() > 0) {
      return static_cast<std::size_t>(body["max_tokens"].get<long>());
    }
    return 8;
  }

  // The behaviours that change an answer to a generation request; true when it was answered.
  bool generation_override(httplib::Response& res) {
    // This behaviour only delays: after the sleep the function returns false and the caller sends
    // its normal answer.
    if (behavior == "slow_chat") std::this_thread::sleep_for(std::chrono::milliseconds(env_number("QUORVA_STANDIN_CHAT_DELAY_MS", 3000)));
    if (behavior != "chat_error") return false;
    const int status = static_cast<int>(env_number("QUORVA_STANDIN_CHAT_STATUS", 500));
    const std::string message = env("QUORVA_STANDIN_CHAT_ERROR").value_or("failed to load model: out of memory");
    res.status = status;
    res.set_content(message.empty() ? std::string() : error_body(status, message, type_for(status)),
                    "application/json; charset=utf-8");
    return true;
  }

  // On a parse failure the 500 answer is already filled in, so a caller that gets nullopt must
  // return without touching the response.
  std::optional<json> parse_body(const httplib::Request& req, httplib::Response& res) {
    try {
      return json::parse(req.body);
    } catch (const std::exception& e) {
      err_line(std::string("srv    operator(): got exception: ") + e.what());
      res.status = 500;
      res.set_content(error_body(500, e.what(), "server_error"), "application/json; charset=utf-8");
      return std::nullopt;
    }
  }

  static void token_pause() {
    const long ms = env_number("QUORVA_STANDIN_TOKEN_DELAY_MS", 0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // Microseconds between streamed tokens. Zero or less means no schedule, and token_pause applies
  // instead.
  long token_interval_us = 0;
  bool token_clock = false;

  // When the next streamed token is due: on the fixed schedule when there is one, else after the delay.
  struct Pacer {
    // The clock's zero point marks that no token has been sent yet, so the first one is due at
    // once.
    std::chrono::steady_clock::time_point next{};
  };
  void pace(Pacer& p) const {
    if (token_interval_us <= 0) {
      token_pause();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Each due time is built on the previous due time, not on the present, so delays do not add
    // up. With an interval of 1000 the tokens are due at T, T+1000 and T+2000; if the second is
    // held up until T+2500, the third is already overdue, the sleep returns at once and the stream
    // catches up.
    p.next = p.next == std::chrono::steady_clock::time_point{} ? now : p.next + std::chrono::microseconds(token_interval_us);
    std::this_thread::sleep_until(p.next);
  }
  std::string streamed_token(std::size_t i) const {
    if (!token_clock) return token_text(i);
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Read after pace has returned, so the wait is not part of the measured latency. Seconds are
    // widened before the multiplication: 5 s and 42 ns become "5000000042 ".
    return std::to_string(static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec) + " ";
  }

  void completion(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req, res);
    if (!body) return;
    if (!body->contains("prompt")) {
      res.status = 400;
      res.set_content(error_body(400, "[json.exception.out_of_range.403] key 'prompt' not found", "invalid_request_error"),
                      "application/json; charset=utf-8");
      return;
    }
    // Comes after the request checks, so a malformed request gets its own error even under
    // chat_error, and is not held up by slow_chat.
    if (generation_override(res)) return;
    const std::size_t n = token_count(*body, "n_predict");
    // Builds both the whole answer and the last event of a stream, where the content is empty
    // because the tokens went out before. The count and the server pointer are captured by value,
    // since the stream runs after this method has returned.
    auto final_object = [this, n](const std::string& content) {
      json f;
      f["index"] = 0;
      f["content"] = content;
      f["tokens"] = json::array();
      f["id_slot"] = 0;
      f["stop"] = true;
      f["model"] = alias;
      f["tokens_predicted"] = n;
      f["tokens_evaluated"] = 4;
      f["generation_settings"] = json::object();
      f["prompt"] = "";
      f["has_new_line"] = false;
      f["truncated"] = false;
      f["stop_type"] = "limit";
      f["stopping_word"] = "";
      f["tokens_cached"] = n + 4;
      f["timings"] = {{"cache_n", 0}, {"prompt_n", 4}, {"prompt_ms", 1.0}, {"prompt_per_token_ms", 0.25},
                      {"prompt_per_second", 4000.0}, {"predicted_n", n}, {"predicted_ms", 1.0},
                      {"predicted_per_token_ms", 0.1}, {"predicted_per_second", 10000.0}};
      return f;
    };
    if (!body->value("stream", false)) {
      std::string content;
      for (std::size_t i = 0; i < n; ++i) content += token_text(i);
      res.set_content(final_object(content).dump(), "application/json; charset=utf-8");
      return;
    }
    // httplib calls the content provider again and again after the handler has returned, so the
    // position lives on the heap and is shared by every copy of the lambda. A local variable would
    // be gone by then.
    auto sent = std::make_shared<std::size_t>(0);
    res.set_header("X-Accel-Buffering", "no");
    auto pacer = std::make_shared<Pacer>();
    res.set_chunked_content_provider("text/event-stream", [this, n, sent, final_object, pacer](std::size_t, httplib::DataSink& sink) {
      // One call sends one event. Returning what write reports ends the stream when the client has
      // gone. Once all n tokens are out, or on the first call when n is 0, the closing object is
      // sent and done() ends the response.
      if (*sent < n) {
        pace(*pacer);
        json p;
        p["index"] = 0;
        p["content"] = streamed_token(*sent);
        p["tokens"] = json::array({static_cast<int>(*sent) + 100});
        p["stop"] = false;
        p["id_slot"] = 0;
        p["tokens_predicted"] = *sent + 1;
        p["tokens_evaluated"] = 4;
        const std::string event = "data: " + p.dump() + "\n\n";
        ++*sent;
        return sink.write(event.data(), event.size());
      }
      const std::string event = "data: " + final_object("").dump() + "\n\n";
      sink.write(event.data(), event.size());
      sink.done();
      return true;
    });
  }

  void chat(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req, res);
    if (!body) return;
    if (!body->contains("messages")) {
      res.status = 400;
      res.set_content(error_body(400, "'messages' is required", "invalid_request_error"), "application/json; charset=utf-8");
      return;
    }
    if (!(*body)["messages"].is_array()) {
      res.status = 400;
      res.set_content(error_body(400, "Expected 'messages' to be an array", "invalid_request_error"),
                      "application/json; charset=utf-8");
      return;
    }
    if (generation_override(res)) return;
    const std::size_t n = token_count(*body, "max_tokens");
    const std::size_t reasoning = static_cast<std::size_t>(env_number("QUORVA_STANDIN_REASONING_TOKENS", 0));
    // The finish reason is "length" when the request carries max_tokens and no forced count is
    // set, else "stop". So max_tokens 16 ends with "length", while a forced count of 16 ends with
    // "stop".
    const bool capped = env_number("QUORVA_STANDIN_TOKENS", -1) < 0 && body->contains("max_tokens");
    const std::string finish = capped ? "length" : "stop";
    const std::string id = "chatcmpl-" + random_id();
    const long created = now_seconds();
    const std::string fingerprint = std::string("b") + kBuild + "-" + kCommit;
    // The object check comes first because value() throws on JSON that is not an object; a null
    // stream_options simply means no usage.
    const bool include_usage = body->contains("stream_options") && (*body)["stream_options"].is_object() &&
                               (*body)["stream_options"].value("include_usage", false);
    auto usage = [n] { return json{{"completion_tokens", n}, {"prompt_tokens", 4}, {"total_tokens", n + 4}}; };

    if (!body->value("stream", false)) {
      std::string content, thought;
      for (std::size_t i = 0; i < reasoning; ++i) thought += token_text(i);
      for (std::size_t i = 0; i < n; ++i) content += token_text(i);
      json message = {{"role", "assistant"}, {"content", content}};
      if (reasoning > 0) message["reasoning_content"] = thought;
      json answer;
      answer["choices"] = json::array({json{{"finish_reason", finish}, {"index", 0}, {"message", message}}});
      answer["created"] = created;
      answer["model"] = alias;
      answer["system_fingerprint"] = fingerprint;
      answer["object"] = "chat.completion";
      answer["usage"] = usage();
      answer["id"] = id;
      answer["timings"] = {{"prompt_n", 4}, {"predicted_n", n}};
      res.set_content(answer.dump(), "application/json; charset=utf-8");
      return;
    }

    // Wraps one choice as a server-sent event. The id and the creation time are captured once, so
    // they are the same in every chunk of an answer; alias is a member and is copied by name into
    // the lambda.
    auto chunk = [=, alias = alias](json choice) {
      json c;
      c["choices"] = json::array({std::move(choice)});
      c["created"] = created;
      c["id"] = id;
      c["model"] = alias;
      c["system_fingerprint"] = fingerprint;
      c["object"] = "chat.completion.chunk";
      return "data: " + c.dump() + "\n\n";
    };
    auto step = std::make_shared<std::size_t>(0);
    auto pacer = std::make_shared<Pacer>();
    // One chunk for the role, one per reasoning token, one per content token and one for the end.
    // With 2 reasoning and 3 content tokens the total is 7: step 0 is the role, 1 and 2 are
    // reasoning, 3 to 5 are content with token index s - 1 - 2, from 0 to 2, and 6 ends the
    // stream.
    const std::size_t total = 1 + reasoning + n + 1;
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider("text/event-stream", [=, this](std::size_t, httplib::DataSink& sink) {
      std::string event;
      const std::size_t s = (*step)++;
      if (s == 0) {
        event = chunk(json{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"role", "assistant"}, {"content", nullptr}}}});
      } else if (s <= reasoning) {
        // Reasoning chunks use only the plain delay. The fixed schedule starts with the first
        // content token, so reasoning time does not make the content late.
        token_pause();
        event = chunk(json{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"reasoning_content", token_text(s - 1)}}}});
      } else if (s < total - 1) {
        pace(*pacer);
        event = chunk(json{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", streamed_token(s - 1 - reasoning)}}}});
      } else {
        event = chunk(json{{"finish_reason", finish}, {"index", 0}, {"delta", json::object()}});
        // When asked for, the usage goes out as an extra chunk with no choices, after the finish
        // reason and before the [DONE] mark; all of it leaves in a single write.
        if (include_usage) {
          json u;
          u["choices"] = json::array();
          u["created"] = created;
          u["id"] = id;
          u["model"] = alias;
          u["system_fingerprint"] = fingerprint;
          u["object"] = "chat.completion.chunk";
          u["usage"] = usage();
          event += "data: " + u.dump() + "\n\n";
        }
        event += "data: [DONE]\n\n";
        sink.write(event.data(), event.size());
        sink.done();
        return true;
      }
      return sink.write(event.data(), event.size());
    });
  }

  void routes() {
    // The options apply when the socket is created, so main has to call routes before it binds.
    http.set_socket_options([](socket_t sock) {
      // The real server refuses a port that someone else listens on.
      int yes = 1;
      // On Linux SO_REUSEADDR allows a quick restart while old connections are still closing, yet
      // a bind still fails against a live listener. SO_REUSEPORT would let two listeners that both
      // set it share the port.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_default_headers({{"Server", "llama.cpp"}});
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Stands before the key check and covers every path, so during loading even a request
      // without a key, or for an unknown path, gets 503.
      if (!ready) {
        res.status = 503;
        res.set_content(middleware_body("Loading model", "unavailable_error", 503), "application/json; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      static const char* open_paths[] = {"/health", "/v1/health", "/models", "/v1/models", "/"};
      auto key = env("LLAMA_API_KEY");
      if (key && !key->empty()) {
        bool open = false;
        // Paths are compared whole, so only these exact ones are open. Elsewhere the key is
        // accepted as a bearer token or in X-Api-Key. An empty LLAMA_API_KEY counts as no key.
        for (const char* p : open_paths) open = open || req.path == p;
        const bool authorised = req.get_header_value("Authorization") == "Bearer " + *key ||
                                req.get_header_value("X-Api-Key") == *key;
        if (!open && !authorised) {
          res.status = 401;
          res.set_content(middleware_body("Invalid API Key", "authentication_error", 401),
                          "application/json; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto health = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
    };
    http.Get("/health", health);
    http.Get("/v1/health", health);
    auto models = [this](const httplib::Request&, httplib::Response& res) {
      json list;
      list["object"] = "list";
      list["data"] = json::array({json{{"id", alias}, {"object", "model"}, {"created", now_seconds()}, {"owned_by", "llamacpp"},
                                       {"meta", nullptr}}});
      res.set_content(list.dump(), "application/json; charset=utf-8");
    };
    http.Get("/models", models);
    http.Get("/v1/models", models);
    auto completion = [this](const httplib::Request& req, httplib::Response& res) { this->completion(req, res); };
    http.Post("/completion", completion);
    http.Post("/completions", completion);
    auto chat = [this](const httplib::Request& req, httplib::Response& res) { this->chat(req, res); };
    http.Post("/v1/chat/completions", chat);
    http.Post("/chat/completions", chat);
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // httplib also calls this handler for other error statuses, so the test keeps the bodies
      // already set for 401 or 503 from being replaced.
      if (res.status == 404) {
        res.set_content(middleware_body("File Not Found", "not_found_error", 404), "application/json; charset=utf-8");
      }
    });
  }
};

std::atomic<int> g_interrupts{0};
// Carries the wake-up from the signal handler to main: the handler writes a byte to the second
// descriptor and main blocks reading the first.
int g_wake[2] = {-1, -1};

// Runs in signal context, so it keeps to an atomic counter, write and _exit, which are allowed
// there; stdio or the server's own stop could deadlock. The first signal asks main to clean up, a
// second one ends the process with 1 even if that cleanup hangs.
void on_signal(int) {
  if (g_interrupts.fetch_add(1) > 0) {
    const char msg[] = "Received second interrupt, terminating immediately.\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(1);
  }
  char c = 1;
  ssize_t ignored = ::write(g_wake[1], &c, 1);
  (void)ignored;
}

// Used before the signal handlers are installed, so SIGTERM or SIGINT still has its default effect
// and ends a hanging process.
[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that drops a stream would otherwise kill the process at the next write; ignored, the
  // signal turns into a failed write that ends only that stream.
  std::signal(SIGPIPE, SIG_IGN);
  write_record(argc, argv);
  Options opts = parse_args(argc, argv);

  err_line(std::string("build: ") + kBuild + " (" + kCommit + ") with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu");
  err_line("system info: n_threads = 4, n_threads_batch = 4, total_threads = 8");
  err_line("");
  err_line("system_info: n_threads = 4 (n_threads_batch = 4) / 8 | CPU : SSE3 = 1 | SSSE3 = 1 | AVX = 1 | AVX2 = 1 | "
           "F16C = 1 | FMA = 1 | LLAMAFILE = 1 | OPENMP = 1 | REPACK = 1 |");
  err_line("");
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("LLAMA_ARG_")) continue;
    err_line("warn: " + entry.substr(0, entry.find('=')) +
             " environment variable is set, but will be overwritten by command line argument");
  }

  auto server = std::make_unique<Server>();
  server->opts = opts;
  server->behavior = env("QUORVA_STANDIN_BEHAVIOR").value_or("ok");
  long load_ms = env_number("QUORVA_STANDIN_LOAD_MS", 0);
  server->token_interval_us = env_number("QUORVA_STANDIN_TOKEN_INTERVAL_US", 0);
  server->token_clock = env("QUORVA_STANDIN_TOKEN_CLOCK").value_or("") == "1";
  // The real server writes its JSON with invalid UTF-8 replaced, so a file name that is not UTF-8 reads lossily.
  server->alias = opts.model ? quorva::diagnostics::text::lossy(opts.model->substr(opts.model->find_last_of('/') + 1))
                             : "router";

  // Decided before the socket is bound and before the model file is read, so this behaviour and
  // port_in_use work only from the environment, not from the GGUF key.
  if (server->behavior == "no_listen") sleep_forever();
  err_line("main: binding port with default address family");
  server->routes();
  // Binding on the main thread means a taken port is reported before a second thread exists, so a
  // plain return is still possible here. For port_in_use the real bind is not even tried.
  if (server->behavior == "port_in_use" || !server->http.bind_to_port(opts.host, opts.port)) {
    err_line("couldn't bind HTTP server socket, hostname: " + opts.host + ", port: " + std::to_string(opts.port));
    err_line("main: exiting due to HTTP server error");
    return 1;
  }
  err_line("main: HTTP server is listening, hostname: " + opts.host + ", port: " + std::to_string(opts.port) +
           ", http threads: 7");
  // Started before the load so that /health can answer 503 during it. The thread is detached and
  // not joined, which is why later exits use _Exit.
  std::thread listener([&] { server->http.listen_after_bind(); });
  listener.detach();

  if (!opts.model) {
    err_line("srv    operator(): starting router server, no model will be loaded in this process");
    server->ready = true;
  } else {
    err_line("main: loading model");
    err_line("srv    load_model: loading model '" + *opts.model + "'");
    // The header is read at once; loading the weights takes the configured time.
    ModelFacts facts = read_model(*opts.model);
    // Safe to assign while the listener runs, because ready is still false and the handlers that
    // read these fields are not reached yet.
    if (!facts.behavior.empty()) server->behavior = facts.behavior;
    if (facts.load_ms) load_ms = *facts.load_ms;
    if (facts.token_interval_us) server->token_interval_us = *facts.token_interval_us;
    const std::string& b = server->behavior;
    const std::string& model = *opts.model;
    err_line("llama_model_loader: loaded meta data with " + std::to_string(facts.kv_count) +
             " key-value pairs and 0 tensors from " + model + " (version GGUF V3 (latest))");
    err_line("print_info: file format = GGUF V3 (latest)");
    err_line("print_info: arch             = " + facts.arch);
    if (b == "memory_probe_hang") {
      err_line("common_params_fit_impl: getting device memory data for initial parameters:");
      // The default action is restored first so that the process really dies by the signal, and
      // the parent sees SIGSEGV in the wait status, not an exit code.
      std::signal(SIGSEGV, SIG_DFL);
      std::raise(SIGSEGV);
    }
    // The delay comes before the failures below, so a load time also sets how long a failing model
    // takes to fail. The SIGSEGV case above and header errors do not wait for it.
    if (load_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(load_ms));
    if (b == "hang") sleep_forever();
    if (b == "early_exit") die(1);
    if (b == "crash") {
      err_line("terminate called after throwing an instance of 'std::runtime_error'");
      err_line("  what():  stand-in crash");
      std::abort();
    }
    if (b == "unknown_arch") fail_load(model, "unknown model architecture: 'quorva-x'");
    if (b == "truncated" || facts.cut_short) {
      fail_load(model, "tensor 'blk.0.attn_q.weight' data is not within the file bounds, model is corrupted or incomplete");
    }
    err_line("load_tensors: loading model tensors, this can take a while... (mmap = true)");
    err_line("load_tensors:   CPU_Mapped model buffer size =   100.00 MiB");
    if (b == "oom") {
      err_line("ggml_backend_cuda_buffer_type_alloc_buffer: allocating 8192.00 MiB on device 0: cudaMalloc failed: out of memory");
      err_line("alloc_tensor_range: failed to allocate CUDA0 buffer of size 8589934592");
      err_line("llama_init_from_model: failed to initialize the context: failed to allocate buffer for kv cache");
      err_line("common_init_from_params: failed to create context with model '" + model + "'");
      err_line("srv    load_model: failed to load model, '" + model + "'");
      err_line("main: exiting due to model loading error");
      die(1);
    }
    // The projector is opened only to see that it can be read; its content is not checked. Without
    // --mmproj the mmproj_fail behaviour has no effect and the model loads.
    if (opts.mmproj) {
      if (std::FILE* f = std::fopen(opts.mmproj->c_str(), "rb")) {
        std::fclose(f);
      } else {
        err_line("gguf_init_from_file: failed to open GGUF file '" + *opts.mmproj + "' (" + std::strerror(errno) + ")");
        err_line("srv    load_model: failed to load multimodal model, '" + *opts.mmproj + "'");
        err_line("main: exiting due to model loading error");
        die(1);
      }
      if (b == "mmproj_fail") {
        err_line("clip_model_loader: model name:   stand-in projector");
        err_line("srv    load_model: failed to load multimodal model, '" + *opts.mmproj + "'");
        err_line("main: exiting due to model loading error");
        die(1);
      }
      err_line("srv    load_model: loaded multimodal model, '" + *opts.mmproj + "'");
    }
    err_line("llama_context: n_ctx = " + std::to_string(opts.ctx));
    err_line("main: model loaded");
    // From here the routes answer; everything the handlers read must have its final value before
    // this store.
    server->ready = true;
  }

  // The pipe must exist before the handlers are installed, as a signal in between would make the
  // handler write to descriptor -1 and the wake-up would be lost.
  if (::pipe2(g_wake, O_CLOEXEC) != 0) die(1);
  // Zeroed flags leave out SA_RESTART, so a signal can make the blocked read below fail with
  // EINTR. The loop then reads again and gets the byte that the handler wrote.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  err_line("main: server is listening on http://" + opts.host + ":" + std::to_string(opts.port) +
           " - starting the main loop");
  err_line("srv  update_slots: all slots are idle");

  char c;
  while (::read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
  }
  err_line("operator(): cleaning up before exit...");
  server->http.stop();
  // Leaves without waiting for the listener thread and without destroying the server it may still
  // be using; a clean stop reports 0.
  std::_Exit(0);
}
