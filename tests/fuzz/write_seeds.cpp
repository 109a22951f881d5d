// Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/ from the project's own
// fixtures: the records' writers, the catalog stand-in's answers, a phone's real first handshake message,
// the stand-in llama-server's event lines, the GGUF headers of the reader's tests, release archives and
// listings, runner output and the phones' requests. Run by hand when a fixture changes:
// fuzz_write_seeds <corpus dir>. Seeds found by fuzzing are added beside these.
//
// fuzz_write_seeds --large <dir> writes the large seeds (MiB frames, full chunk sets, long event streams,
// big audio, archives past the limits) into <dir>/<target>/; the fuzz tests run it first, so they are
// never committed.

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "crypto/base64.hpp"
#include "crypto/noise.hpp"
#include "crypto/static_keypair.hpp"
#include "downloads/persistence.hpp"
#include "image/lora_meta.hpp"
#include "image/sidecar.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/router.hpp"
#include "network/paired_devices.hpp"
#include "runtime/http/release.hpp"
#include "storage/json.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_civitai.hpp"
#include "support/gguf_writer.hpp"

namespace fs = std::filesystem;
namespace g = quorva::testing::gguf;

namespace {

// Set by main from its argument before the first writer runs, since put builds its paths from it.
// A --large run leaves it empty and uses large_root instead, so large_seeds has to write through
// put_large: put would then place its files relative to the working directory.
fs::path root;

// Replaces a seed of the same name and leaves the folder's other files alone, which is what lets
// seeds found by fuzzing stay beside these. For the same reason a seed renamed here leaves its old
// file behind. Binary mode keeps line ends and zero bytes as given.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Puts the payload's length in front as four bytes, highest first; the length does not count those
// four bytes. A payload of 300 bytes starts with 00 00 01 2C. Note that steps and record below
// write their numbers lowest byte first.
std::string frame(const std::string& payload) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(payload.size() >> 24);
  out[1] = static_cast<char>(payload.size() >> 16);
  out[2] = static_cast<char>(payload.size() >> 8);
  out[3] = static_cast<char>(payload.size());
  return out + payload;
}

// The cut-size prefix of the stream targets: n sizes, then the body.
std::string cut(std::vector<std::uint8_t> sizes, const std::string& body) {
  // The count is a single byte, so a list may hold at most 255 sizes. In sse_lines_fuzz.cpp a
  // stored size s means s + 1 bytes: {0} hands the body over byte by byte, {4, 17, 1} in pieces of
  // 5, 18 and 2 in turn, and an empty list gives it in one piece.
  std::string out(1, static_cast<char>(sizes.size()));
  for (auto s : sizes) out += static_cast<char>(s);
  return out + body;
}

// Records that the project writes itself go through its own writers, so these seeds follow a
// change of format once the tool is run again. The hub's answers and the request frame are typed
// out by hand and have to be edited here when their form changes.
void json_records() {
  auto settings = quorva::config::DesktopSettings{};
  settings.active_llm_model_id = "gemma-3-4b-it-Q4_K_M";
  settings.model_dirs = {"/home/user/models"};
  put("json_records", "settings.json", quorva::storage::json::to_pretty(settings));

  quorva::llm::server::sidecar::ModelSidecar sidecar;
  sidecar.id = "gemma-3-4b-it-Q4_K_M";
  sidecar.repo = "unsloth/gemma-3-4b-it-GGUF";
  sidecar.size_bytes = 2489757856;
  sidecar.mmproj_path = "/home/user/models/mmproj-gemma-3-4b-it-f16.gguf";
  sidecar.thinking_supported = false;
  sidecar.user_label = "Gemma (renamed)";
  put("json_records", "sidecar.json", *quorva::llm::server::sidecar::encode_sidecar(sidecar));

  quorva::downloads::persistence::PersistedState queue;
  queue.paused.push_back({"dl-1", "unsloth/gemma-3-4b-it-GGUF/gemma-3-4b-it-Q4_K_M.gguf", 1048576, "gguf"});
  queue.paused.push_back({"dl-2", "civitai:2514310", 0, "image"});
  put("json_records", "downloads-state.json", quorva::storage::json::to_pretty(queue));

  quorva::network::paired_devices::PairedDevice device;
  device.id = "phone-1";
  device.display_name = "Pixel";
  device.fingerprint = "ab:cd:ef";
  device.attestation = quorva::network::paired_devices::DeviceAttestation{
      "valid", "android", std::nullopt, "AAAA", 1760000000};
  // A device writes just its own object, while the seed is a list of devices, so the array around
  // it is opened and closed here.
  quorva::storage::json::Writer w;
  w.begin_array();
  device.write(w);
  w.end_array();
  put("json_records", "paired_devices.json", w.take());

  put("json_records", "hub-search.json",
      R"([{"id":"unsloth/gemma-3-4b-it-GGUF","modelId":"unsloth/gemma-3-4b-it-GGUF","downloads":1200,)"
      R"("likes":31,"pipeline_tag":"image-text-to-text","library_name":"transformers",)"
      R"("tags":["gguf","gemma3"],"lastModified":"2025-03-12T08:00:00.000Z"}])");
  put("json_records", "hub-tree.json",
      R"([{"type":"file","path":"gemma-3-4b-it-Q4_K_M.gguf","size":2489757856,)"
      R"("lfs":{"oid":"a5f58eb1c3a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aa","size":2489757856}},)"
      R"({"type":"directory","path":"docs","size":0},{"type":"file","path":"README.md","size":12}])");
  put("json_records", "hub-info.json",
      R"({"id":"unsloth/gemma-3-4b-it-GGUF","siblings":[{"rfilename":"gemma-3-4b-it-Q4_K_M.gguf"},)"
      R"({"rfilename":"mmproj-F16.gguf"}]})");
  put("json_records", "frame.json", R"({"type":"generate","request_id":"r1","messages":[{"role":"user","content":"hi"}]})");

  quorva::testing::FakeCivitai civitai;
  httplib::Client client("127.0.0.1", civitai.port());
  int n = 0;
  for (const auto& path : civitai.fixture_paths()) {
    auto res = client.Get(path);
    // The number goes up only for an answer with status 200, because the increment sits inside the
    // condition's branch: a path that fails leaves no gap in the names. The names therefore follow
    // the order of fixture_paths, and a path added in the middle shifts the files after it.
    if (res && res->status == 200) put("json_records", "civitai-" + std::to_string(++n) + ".json", res->body);
  }
}

// Builds two requests once and uses them at two levels: framed and cut for frame_stream, and as
// bare JSON for envelope, which gets neither a length in front nor cut sizes.
void bridge_frames() {
  const std::string list = R"({"type":"list_models","request_id":"r1"})";
  const std::string generate =
      R"({"type":"generate","request_id":"r2","messages":[{"role":"user","content":"hello"}],"max_tokens":64})";
  // The request is encoded as a whole and the base64 text is then cut in half. Joining the two
  // data_b64 values in index order gives the full text back, whatever its length; an odd length
  // just makes the second half one character longer.
  const std::string data_b64 = quorva::crypto::base64::encode(
      std::vector<std::uint8_t>(generate.begin(), generate.end()));
  const std::string half = data_b64.substr(0, data_b64.size() / 2);
  const std::string rest = data_b64.substr(data_b64.size() / 2);
  const std::string part0 = R"({"type":"__chunk","chunk_id":"c1","index":0,"total":2,"data_b64":")" + half + "\"}";
  const std::string part1 = R"({"type":"__chunk","chunk_id":"c1","index":1,"total":2,"data_b64":")" + rest + "\"}";

  put("frame_stream", "two-frames", cut({}, frame(list) + frame(generate)));
  put("frame_stream", "chunked-byte-by-byte", cut({0}, frame(part0) + frame(part1)));
  // The part with index 1 comes before the one with index 0, and an ordinary request follows, so
  // both the reordering and the return to plain frames are covered.
  put("frame_stream", "chunked-odd-cuts", cut({2, 6, 40}, frame(part1) + frame(part0) + frame(list)));
  // The length 00 40 00 01 is 4194305, one more than 4 MiB, with a single byte of payload behind
  // it. The explicit 4 is needed because the head starts with a zero byte, where a string built
  // from the bare literal would end at once.
  put("frame_stream", "oversized-head", cut({}, std::string("\x00\x40\x00\x01", 4) + "x"));
  // The framed request has 44 bytes, 4 of length and 40 of payload. The first 20 keep the whole
  // length but just 16 bytes of the payload, so the stream ends while the frame is still waiting
  // for 24 more.
  put("frame_stream", "cut-mid-frame", cut({3}, frame(list).substr(0, 20)));

  put("envelope", "list_models", list);
  put("envelope", "generate", generate);
  put("envelope", "no-request-id", R"({"type":"pair_status"})");
  put("envelope", "null-request-id", R"({"type":"list_models","request_id":null})");
  put("envelope", "unknown-type", R"({"type":"nope","request_id":"r9"})");
  put("envelope", "numeric-type", R"({"type":7,"request_id":"r9"})");
  // The 200 arrays are properly closed, so the text is well-formed JSON and nothing but its depth
  // is out of the ordinary.
  put("envelope", "deep", std::string(200, '[') + std::string(200, ']'));
}

// Makes first messages as a phone would send them to a fixed desktop key, then spoils some of
// them. Each result is stored twice, as raw bytes for handshake and as base64 text for
// pairing_oob.
void handshakes() {
  // The desktop keys of handshake_fuzz.cpp and pairing_oob_fuzz.cpp.
  const quorva::crypto::Key32 desktop_private = {
      0x48, 0x2a, 0x11, 0x90, 0x07, 0x5c, 0x3e, 0xa1, 0x66, 0x0d, 0xf4, 0x21, 0x8b, 0x3c, 0x59, 0x72,
      0x13, 0xe8, 0x4f, 0x9a, 0x05, 0xbd, 0x62, 0x37, 0xc0, 0x1e, 0x88, 0x4d, 0xa3, 0x56, 0x0f, 0x61};
  quorva::crypto::Key32 psk{};
  // Fills the shared key with the bytes 1 to 32. It goes into every message made below, so the
  // messages differ in the remote key and the payload, not in this.
  for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<std::uint8_t>(i + 1);
  // Derived from the private key above instead of being typed in, so the two halves cannot drift
  // apart when the private key is changed.
  const auto desktop_public = *quorva::crypto::StaticKeypair::public_of(desktop_private);
  const quorva::crypto::Key32 phone_private = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                               7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  // Starts a fresh handshake for each call, because a handshake state moves on once a message is
  // written. The phone's key and the shared key are the same each time. The message is copied into
  // a string before the state goes away.
  auto message = [&](const quorva::crypto::Key32& remote, const std::string& payload) {
    auto hs = quorva::crypto::noise::HandshakeState::create(
        quorva::crypto::noise::kBridgeProtocol, quorva::crypto::noise::Role::initiator, phone_private,
        {.remote_static = remote, .psk = psk});
    auto m = hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    return std::string(m->begin(), m->end());
  };
  const std::string good = message(desktop_public, R"({"hello":"phone"})");
  quorva::crypto::Key32 other = desktop_public;
  // Flips one bit of the public key, so the message is built in the ordinary way but for a key
  // that is not the desktop's.
  other[0] ^= 0x40;
  const std::string wrong_key = message(other, R"({"hello":"phone"})");
  const std::string empty_payload = message(desktop_public, "");
  // Takes the length of the good message, so a length check cannot tell the two apart. The bytes
  // come from a fixed formula, 11, 48, 85 and so on modulo 256, and are the same in every run.
  std::string junk(good.size(), '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 37 + 11);

  const std::pair<const char*, std::string> seeds[] = {
      {"first-message", good},        {"for-another-key", wrong_key}, {"empty-payload", empty_payload},
      {"truncated", good.substr(0, 60)}, {"right-length-junk", junk},  {"empty", ""}};
  for (const auto& [name, bytes] : seeds) {
    put("handshake", name, bytes);
    put("pairing_oob", name,
        quorva::crypto::base64::encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  }
  // This text and the next are four characters long, a full base64 group, so it is the characters
  // and not the length that set them apart. In the second, "-" and "_" stand where the standard
  // alphabet has "+" and "/".
  put("pairing_oob", "not-base64", "!!!!");
  put("pairing_oob", "url-safe-alphabet", "-_-_");
}

// The same chat answer is stored under three ways of cutting it. The target compares the lines it
// gets with those of the uncut body, so all three have to give the same lines.
void event_lines() {
  const std::string chat =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"index\":0}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"index\":0}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n"
      "data: [DONE]\n\n";
  put("sse_lines", "chat-whole", cut({}, chat));
  put("sse_lines", "chat-byte-by-byte", cut({0}, chat));
  put("sse_lines", "chat-odd-cuts", cut({4, 17, 1}, chat));
  put("sse_lines", "completion",
      cut({9}, "data: {\"content\":\"Hi\",\"stop\":false}\n\ndata: {\"content\":\"\",\"stop\":true}\n\n"));
  // The failure comes after a token has already been streamed. The target demands that a step
  // which reports an error also ends the stream, and this seed leads straight to that check.
  put("sse_lines", "error-mid-stream",
      cut({}, "data: {\"content\":\"a\",\"stop\":false}\n\n"
              "data: {\"error\":{\"code\":500,\"message\":\"context full\",\"type\":\"server_error\"}}\n\n"));
  // Lines end at "\n" alone, so the first one keeps its "\r". The line of bytes FF FE is no valid
  // UTF-8 and the blank line is empty, so the target expects neither to be handed out. The last 17
  // bytes have no line end and must be counted as pending. The size 5 cuts the body every 6 bytes,
  // within lines.
  put("sse_lines", "crlf-and-bad-utf8", cut({5}, "data: [DONE]\r\n\xff\xfe\n: keep-alive\n\nno newline at end"));
}

void gguf_heads() {
  // The keys starting with "a." bring in kinds of value the model's keys here do not use: a
  // negative byte, a double and an array of arrays whose inner arrays differ in element type.
  g::Writer w;
  w.kv("general.architecture", g::str("gemma3"))
      .kv("general.name", g::str("Gemma-3-4B-it"))
      .kv("general.size_label", g::str("4B"))
      .kv("general.file_type", g::u32(15))
      .kv("gemma3.context_length", g::u32(131072))
      .kv("gemma3.vision.block_count", g::u32(27))
      .kv("a.i8", g::i8(-1)).kv("a.f64", g::f64(1e300))
      .kv("tokenizer.ggml.tokens", g::string_array({"<pad>", "<eos>", "<bos>", "hello"}))
      .kv("a.nested", g::array(g::ARRAY, {g::array(g::U16, {g::u16(1)}), g::string_array({"x"})}))
      .kv("tokenizer.chat_template", g::str("<start_of_turn>user\n{{ m }}<end_of_turn>"))
      .tensor("token_embd.weight", {2560, 262144}, 1, 0)
      .tensor("v.patch_embd.weight", {14, 14, 3, 1152}, 1, 8192);
  const std::string whole = w.bytes();
  put("gguf", "gemma3-header", whole);
  // Keeps the first third of the same bytes, so the header still announces more than the file goes
  // on to hold.
  put("gguf", "cut-in-kv", whole.substr(0, whole.size() / 3));

  g::Writer lying;
  // Announces a string far longer than the five bytes that are there. A reader that reserves or
  // skips by the announced length before comparing it with what is left gets into trouble here.
  lying.kv("general.architecture", g::str_with_length("llama", 0xFFFFFFFFFFull))
      .kv("general.name", g::str("x"));
  put("gguf", "string-length-lies", lying.bytes());

  g::Writer plain;
  plain.kv("general.architecture", g::str("llama")).kv("llama.context_length", g::u32(4096));
  put("gguf", "llama-minimal", plain.bytes());
  put("gguf", "magic-only", "GGUF");
}


// ---- the readers added later: heads, runner output, side files, releases, the session, the routes ----

using quorva::testing::ArchiveEntry;

// libarchive calls this with each block of output; user is the string that plain_tar passed to
// archive_write_open. The return value is the number of bytes taken. A smaller one would make
// libarchive offer the rest again, and a negative one would report an error, so the full length is
// returned.
la_ssize_t append_to(struct archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// A plain (uncompressed) tar: the extractor reads it like a gzip-compressed one, and the fuzzer can change
// it byte by byte. `type` is an AE_IF* value; links carry their target in `data`.
struct TarEntry {
  std::string path;
  // Besides the AE_IF* values, 0 is allowed here: plain_tar takes it to mean a hard link.
  unsigned type = AE_IFREG;
  std::string data;
  // The permission bits may include set-id bits, as in 04755.
  int mode = 0644;
  std::int64_t size = -1;  // the size the header announces; -1: the data's
};

// Writes the entries in the order given, which matters to the callers: a link has to come before
// the entry that is written through it. No filter is added, so the result stays uncompressed.
std::string plain_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Asks for a last block without filler. Otherwise libarchive would pad the output to its full
  // block size and each small seed would grow by zero bytes that carry nothing.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, &append_to, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed time instead of the current one, so that a new run does not change the bytes of a
    // seed whose entries are the same.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    // In tar a hard link is no file type of its own but a regular entry that names another path.
    // So the type 0 set above is replaced by AE_IFREG and the target goes into the hard link
    // field.
    const bool hard = e.type == 0;
    if (hard) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.data.c_str());
    }
    const bool body = e.type == AE_IFREG && !hard;
    // Only a regular file gets a size: the announced one if it is not negative, else the length of
    // its data. Links, folders and devices get 0, and for links the data has already been used as
    // the target.
    archive_entry_set_size(entry, body ? (e.size >= 0 ? e.size : static_cast<std::int64_t>(e.data.size())) : 0);
    archive_write_header(a, entry);
    if (body) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes out what libarchive still holds, including the end of the archive, through
  // append_to into out. It therefore has to come before out is returned, and out has to live until
  // then.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void http_heads() {
  // The ranges include both ends: bytes 100-199 are 100 bytes and match their Content-Length,
  // while 5-1000 of 1000 goes one past the last byte, 999. In "huge" the length is 2^64, one more
  // than 64 bits can hold, and the range ends at 2^64 - 2 of a total of 2^64 - 1.
  const std::pair<const char*, std::string> seeds[] = {
      {"resume", "Content-Type: application/octet-stream\\nContent-Range: bytes 100-199/1000\\nContent-Length: 100\\n"},
      {"unknown-length", "content-range: bytes 0-0/*\\ncontent-length: 1\\n"},
      {"unsatisfied", "Content-Range: bytes */1000\\n"},
      {"range-past-length", "Content-Range: bytes 5-1000/1000\\n"},
      {"backwards", "Content-Range: bytes 9-3/100\\n"},
      {"twice", "content-length: 12\\nContent-Length: 13\\nCONTENT-RANGE: Bytes 0-11/12\\n"},
      {"huge", "Content-Length: 18446744073709551616\\nContent-Range: bytes 0-18446744073709551614/18446744073709551615\\n"},
      {"signs", "Content-Length: +12\\nContent-Range: bytes -1-5/10\\n"},
      {"bare-range", "bytes 1-2/3"},
  };
  for (const auto& [name, text] : seeds) {
    std::string bytes;
    // The texts above hold a backslash followed by the letter n, not a line end. Each such pair
    // becomes "\r\n", and the extra step of i skips the n. The test of i + 1 comes before the look
    // at the next character, so a backslash at the very end is copied like any other character.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
        bytes += "\r\n";
        ++i;
      } else {
        bytes += text[i];
      }
    }
    put("http_head", name, bytes);
  }
}

// Lowest byte first, as runner_output_fuzz.cpp reads it: steps(20) gives 14 00 00 00. These four
// bytes must lead each runner_output seed, or the target takes the first output characters as the
// step count.
std::string steps(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

void runner_output() {
  // One run with all three line ends: "\r\n" after the loading bar, a lone "\r" between redraws of
  // the sampling bar, and "\n" elsewhere. The loading bar counts to 1130, which is not the number
  // of steps, so it also looks like progress of another kind.
  const std::string run =
      "[INFO ] stable-diffusion.cpp:212 - loading model from 'model.safetensors'\n"
      "\x1b[32m[INFO ]\x1b[0m model.cpp:1920 - init tensors\n"
      "  |==================================================| 1130/1130 - 812.44it/s\r\n"
      "[INFO ] stable-diffusion.cpp:2091 - sampling using Euler A method\n"
      "  |=====>                                            | 2/20 - 1.20s/it\r"
      "  |==========>                                       | 4/20 - 1.18s/it\r"
      "  |==================================================| 20/20 - 1.17s/it\n"
      "[INFO ] stable-diffusion.cpp:2200 - denoising step 20/20 done\n"
      "[INFO ] main.cpp:780 - save result image to 'out.png'\n";
  put("runner_output", "whole-run", steps(20) + run);
  // The output still counts to 20 while the target expects 30. Records may then not carry any
  // total other than 30.
  put("runner_output", "other-total", steps(30) + run);
  put("runner_output", "no-steps", steps(0) + run);
  // The first line names the largest step a 32-bit count can hold, equal to the total. The number
  // in the second no longer fits 32 bits, and cut down to them it would pass for an ordinary step.
  put("runner_output", "huge-total", steps(0xFFFFFFFF) + "step 4294967295/4294967295\nstep 99999999999/4294967295\n");
  // The target ends a line at each lone "\r" but hands out no empty line between two of them, so
  // this text gives three lines, one for each kind of failure.
  put("runner_output", "errors",
      steps(8) + "ggml_vulkan: vkAllocateMemory failed\rGGML_ASSERT(it != tokens.end()) failed\r\rout of memory\n");
  // The literal is split before the "c" because a hex escape takes in all hex digits that follow:
  // unsplit, "\x1bc" would be read as one number too large for a character. The text ends in the
  // middle of an escape sequence, which must not survive stripping either.
  put("runner_output", "escapes", steps(8) + "\x1b[2K\x1b[1A\x1b" + "c|==| 3/8 - 1s/it\x1b[");
  // Taking "<lora:x:1>" out of the second tag joins what is left into "<lora:inner:1>", a new tag,
  // so a single pass is not enough. The last three are no tags by the target's own rule: one has
  // no name, one no weight, and one is never closed.
  put("runner_output", "lora-tags",
      steps(4) + "a cat <lora:style:0.8> and <lora:<lora:x:1>inner:1> <lora::1> <lora:a:> <lora:b:1");
}

void image_sidecars() {
  namespace sc = quorva::image::sidecar;
  namespace lm = quorva::image::lora_meta;
  sc::CivitaiSidecar civitai;
  civitai.civitai_version_id = 2514310;
  civitai.civitai_model_id = 1277670;
  civitai.base_model = "SDXL 1.0";
  civitai.model_name = "Juggernaut XL";
  civitai.recommended.cfg_scale = 4.5F;
  civitai.recommended.steps = 30;
  civitai.recommended.sampler = "DPM++ 2M";
  put("image_sidecars", "civitai-sidecar.json", quorva::storage::json::to_pretty(civitai));
  // Here the recommended settings are a plain list, told apart by position, where the record
  // written above goes through the project's own writer.
  put("image_sidecars", "civitai-recommended-array.json",
      R"({"civitai_version_id":1,"civitai_model_id":2,"recommended":[7.0,30,"Euler a","karras",2,832,1216,"blurry"]})");

  sc::ImageModelOverrides overrides;
  overrides.sampler = "euler";
  overrides.steps = 25;
  overrides.cfg_scale = 6.5F;
  overrides.width = 832;
  overrides.height = 1216;
  overrides.negative_prompt = "lowres";
  overrides.lora_stacks = {{"detail-tweaker", 0.7F}, {"style", -1.5F}};
  put("image_sidecars", "overrides.json", quorva::storage::json::to_pretty(overrides));
  put("image_sidecars", "defaults.json",
      R"({"width":1024,"height":1024,"steps":28,"cfg_scale":4.5,"sampler":"euler_a","scheduler":"default","negative_prompt":null})");

  lm::LoraSidecar lora;
  lora.civitai_model_id = 58390;
  lora.civitai_version_id = 62833;
  lora.base_arch = "SD 1.5";
  lora.trigger_words = {"detailed"};
  lora.sample_prompts = {"a portrait, detailed"};
  lora.description = "Adds detail.\n\nUse at 0.5 to 1.";
  lora.tags = {"concept", "detail"};
  lora.model_name = "Detail Tweaker";
  put("image_sidecars", "lora-sidecar.json", quorva::storage::json::to_pretty(lora));
  put("image_sidecars", "lora-version.json",
      R"({"id":62833,"modelId":58390,"baseModel":"SD 1.5","trainedWords":["  detailed ","a\u0007b",""],)"
      R"("description":"<p>Adds <b>detail</b> &amp; more&nbsp;&lt;3</p><br/><ul><li>one</li><li>two</li></ul><unclosed",)"
      R"("images":[{"meta":{"prompt":"a portrait\u0000, detailed"}},{"meta":[{"prompt":"second"}]},{"meta":null},)"
      R"({"meta":{"prompt":"a portrait, detailed"}},{"meta":{"prompt":"  "}},{"meta":{"prompt":"fourth"}}],)"
      R"("tags":["  concept ","detail","x\u001fy"],"name":"  Detail Tweaker  "})");
  put("image_sidecars", "download-url", "https://civitai.com/api/download/models/62833?type=Model&format=SafeTensor");
  put("image_sidecars", "download-url-userinfo", "https://user@civitai.com/api/download/models/1");
  put("image_sidecars", "content-network-url",
      "https://b2.5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com/model/x.safetensors");
  put("image_sidecars", "file-name", "  detailTweaker_v10.safetensors ");
  // The compiler halves the backslashes, so the file holds two of them after the dots. The name
  // thus mixes both kinds of path separator, with a step upwards behind each.
  put("image_sidecars", "file-name-climbs", "..\\\\detail/../x.safetensors");
}

void release_listings() {
  // Covers the cases the target tells apart: a Linux build with a digest of the right length, a
  // Linux build without digest or size, and a Windows build, which must get no score and whose
  // digest is too short.
  quorva::runtime::http::GithubRelease release;
  release.tag_name = "master-4ff2c8c";
  release.assets = {
      {"sd-master-4ff2c8c-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip",
       "https://github.com/leejet/stable-diffusion.cpp/releases/download/master-4ff2c8c/sd-vulkan.zip",
       "sha256:" + std::string(64, 'a'), 41234567},
      {"sd-master-4ff2c8c-bin-Linux-Ubuntu-24.04-x86_64-cuda12.zip", "https://example.invalid/cuda.zip", std::nullopt,
       std::nullopt},
      {"sd-master-4ff2c8c-bin-win-avx2-x64.zip", "https://example.invalid/win.zip", "sha256:bad", 1},
  };
  put("release_listing", "runner-release.json", quorva::storage::json::to_pretty(release));
  // Written by hand to hold what a listing written by the project would not, such as unknown
  // fields. It also has a null name, a name that climbs out of its folder, and a name and digest
  // in capitals, which a comparison that minds the case would miss.
  put("release_listing", "null-name-and-odd-names",
      R"({"tag_name":"b9019","assets":[{"name":null,"browser_download_url":"x"},)"
      R"({"name":"../linux-x86_64-vulkan.zip","browser_download_url":"x","digest":null,"size":null},)"
      R"({"name":"LINUX-VULKAN.ZIP","browser_download_url":"y","digest":"sha256:)" + std::string(64, 'F') + R"(","size":3},)"
      R"({"name":"linux-rocm.zip","browser_download_url":"z","extra":{"nested":[1,2]}}],"body":"notes"})");
}

void release_archives() {
  const std::string top = "llama-b9019/";
  const std::vector<ArchiveEntry> layout = {
      ArchiveEntry::dir(top), ArchiveEntry::file(top + "llama-server", "#!/bin/sh\n", 0755),
      ArchiveEntry::file(top + "libllama.so.1", "lib"), ArchiveEntry::symlink(top + "libllama.so", "libllama.so.1")};
  // The byte in front tells release_archive_fuzz.cpp how to open the rest: an even one means tar
  // and an odd one zip, which is why put_zip writes 1. Tar covers plain and compressed archives
  // alike, so plain_tar and build_tar_gz share this helper.
  auto put_tar = [](const std::string& name, const std::string& bytes) { put("release_archive", name, std::string(1, '\0') + bytes); };
  auto put_zip = [](const std::string& name, const std::string& bytes) { put("release_archive", name, std::string(1, '\1') + bytes); };
  put_tar("release.tar.gz", quorva::testing::build_tar_gz(layout));
  put_zip("release.zip", quorva::testing::build_zip(layout));
  // The second name starts in a folder that looks harmless, but "ok/../../outside2" comes down to
  // "../outside2". Looking at the start of a name is not enough to catch it.
  put_zip("zip-unsafe-names", quorva::testing::build_zip({ArchiveEntry::file("../outside", "x"),
                                                          ArchiveEntry::file("ok/../../outside2", "y"),
                                                          ArchiveEntry::symlink("link", "../outside")}));
  // These entries are meant to be acceptable in where they lead: "../bin/llama-server" climbs out
  // of bin but stays inside the destination. The mode 04755 carries the set-user-id bit, and the
  // target fails if that bit is still there after unpacking.
  put_tar("plain-release", plain_tar({{"bin", AE_IFDIR, "", 0755},
                                      {"bin/llama-server", AE_IFREG, "#!/bin/sh\n", 04755},
                                      {"bin/lib.so", AE_IFLNK, "../bin/llama-server"},
                                      {"bin/copy", 0, "bin/llama-server"}}));
  put_tar("climbs", plain_tar({{"a/../../outside", AE_IFREG, "x"}}));
  put_tar("absolute", plain_tar({{"/tmp/quorva-fuzz-absolute", AE_IFREG, "x"}}));
  // The link a/up leads to the destination itself. Read as text, "a/up/../x" is "a/x" and seems to
  // stay inside; followed on disk, ".." is taken from where a/up leads and ends up above the
  // destination. Links therefore have to be judged by where they resolve.
  put_tar("link-out", plain_tar({{"a", AE_IFDIR, "", 0755}, {"a/up", AE_IFLNK, ".."}, {"c", AE_IFLNK, "a/up/../x"}}));
  // Here d is a link to the destination itself, so writing d/x would go through the link and make
  // x one level higher than its name says.
  put_tar("write-through-link", plain_tar({{"d", AE_IFLNK, "."}, {"d/x", AE_IFREG, "x"}}));
  put_tar("hard-link-out", plain_tar({{"h", 0, "../outside"}}));
  // Each link names the other, so following either one never reaches a file and has to be given
  // up.
  put_tar("link-loop", plain_tar({{"a", AE_IFLNK, "b"}, {"b", AE_IFLNK, "a"}}));
  // A hard link to a symbolic link takes the link's target to a place where it climbs out.
  put_tar("hard-link-to-a-link",
          plain_tar({{"a", AE_IFDIR, "", 0755}, {"a/b", AE_IFDIR, "", 0755}, {"a/b/l", AE_IFLNK, "../.."}, {"h", 0, "a/b/l"}}));
  // The target accepts files, folders and symbolic links in the unpacked tree and fails on
  // anything else, so neither of these two may be created.
  put_tar("fifo-and-device", plain_tar({{"fifo", AE_IFIFO, ""}, {"dev", AE_IFCHR, ""}}));
  put_tar("size-lies", plain_tar({{"big", AE_IFREG, std::string(600, 'x'), 0644, 100}}));
}

// One mode byte, two bytes of length with the lowest first, then the bytes: 40 bytes of payload
// give 28 00. The length must not pass 65535, as anything above the two bytes would be lost and
// the next record would be looked for in the wrong place.
std::string record(std::uint8_t mode, const std::string& bytes) {
  std::string out(1, static_cast<char>(mode));
  out += static_cast<char>(bytes.size() & 0xFF);
  out += static_cast<char>(bytes.size() >> 8);
  return out + bytes;
}

void noise_transport() {
  const std::string list = R"({"type":"list_models","request_id":"r1"})";
  const std::string generate = R"({"type":"generate","request_id":"r2","messages":[{"role":"user","content":"hi"}]})";
  const std::string data_b64 = quorva::crypto::base64::encode(std::vector<std::uint8_t>(generate.begin(), generate.end()));
  const std::string part0 = R"({"type":"__chunk","chunk_id":"c1","index":0,"total":2,"data_b64":")" +
                            data_b64.substr(0, data_b64.size() / 2) + "\"}";
  const std::string part1 = R"({"type":"__chunk","chunk_id":"c1","index":1,"total":2,"data_b64":")" +
                            data_b64.substr(data_b64.size() / 2) + "\"}";
  // Each of these seeds is one leading byte followed by records. That byte is built with a count
  // because a literal "\0" would be taken as an empty string, and the first record's mode would
  // then be read in its place.
  put("noise_transport", "requests", std::string(1, '\0') + record(0, list) + record(0, generate));
  put("noise_transport", "chunked", std::string(1, '\0') + record(0, part1) + record(0, part0) + record(0, list));
  put("noise_transport", "tampered-then-more", std::string(1, '\0') + record(0, list) + record(2, list) + record(0, list));
  put("noise_transport", "skipped-nonce", std::string(1, '\0') + record(3, list) + record(0, list));
  put("noise_transport", "junk", std::string(1, '\0') + record(0, list) + record(1, std::string(40, 'j')) + record(1, ""));
  put("noise_transport", "expires", std::string(1, '\2') + record(0, list) + record(0, list) + record(0, list));
  // With a total of 2 the valid indexes are 0 and 1, so index 5 can belong to no set. The ordinary
  // request behind it covers what happens after such a chunk.
  put("noise_transport", "refused-chunk",
      std::string(1, '\0') + record(0, R"({"type":"__chunk","chunk_id":"c","index":5,"total":2,"data_b64":"eA=="})") +
          record(0, list));
}

// The route byte of the phone-routes target: the type's place in the dispatch table.
std::string route(std::string_view type, bool attested = true) {
  // The place is looked up when the seeds are written, and the files keep just the number. If
  // routes are added or moved in the dispatch table, stored seeds point at other types until this
  // tool is run again. The place has to fit one byte. A second byte follows it, 1 for attested and
  // 0 for not.
  const auto table = quorva::network::bridge::router::dispatch_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].type == type) return std::string(1, static_cast<char>(i)) + std::string(1, attested ? '\1' : '\0');
  // A type that is missing from the table stops the whole run, as nothing here catches this,
  // instead of leaving a seed that points at some other route.
  throw std::runtime_error("no route " + std::string(type));
}

void phone_routes() {
  // Several numbers look ordinary once cut to a narrower type: top_k 4294967337 is 2^32 + 41 and
  // would turn into 41 in 32 bits, and mirostat 258 would turn into 2 in one byte. The strength
  // 1e40 is beyond the largest float, about 3.4e38.
  const std::pair<const char*, std::pair<const char*, std::string>> seeds[] = {
      {"generate-v1", {"generate", R"({"prompt":"hello","max_tokens":16,"temperature":0.2,"top_k":4294967337,"stop":["\n"]})"}},
      {"generate-v2", {"generate", R"({"version":2,"messages":[{"role":"system","content":"be brief"},{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
                                   R"("sampling":{"temperature":0.7,"top_p":0.9,"seed":-7,"mirostat":258,"grammar":"root ::= \"a\""},"stop_tokens":["</s>"]})"}},
      {"generate-audio", {"generate", R"({"version":2,"messages":[{"role":"user","content":"listen"}],)"
                                      R"("audios":{"0":[{"mime":"audio/wav","bytes":"UklGRgAAAABXQVZF"},{"mime":"AuDiO/MpEg","bytes":[1,2,3]}],"01":[]}})"}},
      {"generate-raw", {"generate_raw", R"({"prompt":"<s>[INST] hi [/INST]","sampling":{"max_tokens":4}})"}},
      {"resume", {"resume_generate", R"({"resume_from":"fuzz","offset":3})"}},
      {"tokenize", {"tokenize", R"({"text":"hello world"})"}},
      {"cancel", {"cancel", R"({"target_request_id":"fuzz"})"}},
      {"ctx-length", {"ctx_length_set", R"({"ctx_length":8192,"model_id":"fuzz-model"})"}},
      {"device-info", {"device_info", R"({"device_label":"Pixel","attestation":{"verdict":"attested","platform":"android","token":"AAAA"},"caps":{"supports_audio":true,"streaming":true}})"}},
      {"device-info-unattested", {"device_info", R"({"attestation":{"verdict":"unavailable"}})"}},
      {"pair-confirm", {"pair_confirm", R"({"code":"123456"})"}},
      {"director-get", {"director_settings_get", R"({})"}},
      {"director-set", {"director_settings_set", R"({"director_model_id":"fuzz-model","mode":"manual","max_personas_override":2})"}},
      {"compose", {"compose_image_prompt", R"({"prompt":"a cat","style":"photo"})"}},
      {"generate-image", {"generate_image", R"({"prompt":"a cat <lora:x:1>","negative_prompt":"dog","width":512,"height":512,"steps":4,"cfg_scale":5.0,"seed":1,)"
                                            R"("loras":[{"id":"detail","weight":0.5}],"reference_image_b64":"iVBORw0KGgo="})"}},
      {"image-job", {"image_job_status", R"({"job_id":"0123456789abcdef0123456789abcdef"})"}},
      {"install-model", {"install_model", R"({"model_ref":"unsloth/gemma-3-4b-it-GGUF/gemma-3-4b-it-Q4_K_M.gguf"})"}},
      {"install-model-climbs", {"install_model", R"({"model_ref":"a/b/../../../etc/passwd.gguf"})"}},
      {"set-active-model", {"set_active_model", R"({"model_id":"fuzz-model"})"}},
      {"delete-model", {"delete_model", R"({"model_id":"../fuzz-model"})"}},
      {"install-image-model", {"install_image_model", R"({"model_id":"sdxl-turbo","repo":"stabilityai/sdxl-turbo","file":"sd_xl_turbo_1.0_fp16.safetensors"})"}},
      {"install-civitai", {"install_civitai_model", R"({"version_id":62833,"file_name":"x.safetensors"})"}},
      {"civitai-search", {"civitai_search", R"({"query":"detail","types":["LORA"],"limit":5,"cursor":"abc"})"}},
      {"civitai-hash", {"civitai_version_by_hash", R"({"hash":"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"})"}},
      {"set-loras", {"set_active_loras", R"({"loras":[{"lora_id":"detail","strength":0.7},{"lora_id":"x","strength":1e40}]})"}},
      {"flux-install", {"install_flux_companions", R"({})"}},
      {"not-attested", {"generate", R"({"prompt":"x"})"}},
  };
  for (const auto& [name, request] : seeds) {
    // The names are plain character pointers, and comparing those directly would compare
    // addresses. The string_view makes it a comparison of the text.
    const bool attested = std::string_view(name) != "not-attested";
    put("phone_routes", name, route(request.first, attested) + request.second);
  }
  // The route is valid and the JSON breaks off after a key, so the failure lies in the body alone.
  put("phone_routes", "not-json", route("generate") + "{\"prompt\":");
}

// ---- large seeds, written at test time ----

fs::path large_root;

// The first seed for a target in a run deletes that target's folder, and later ones add to it; the
// static list remembers which were cleared. Unlike put it keeps nothing from before, so the folder
// given with --large must not be the corpus, whose seeds of the same targets would be lost.
void put_large(const std::string& target, const std::string& name, const std::string& bytes) {
  static std::vector<std::string> cleared;
  const fs::path dir = large_root / target;
  if (std::find(cleared.begin(), cleared.end(), target) == cleared.end()) {
    fs::remove_all(dir);  // what an older build wrote
    cleared.push_back(target);
  }
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

void large_seeds() {
  // A frame of a MiB, and an upload in the most parts a set may have.
  const std::string big_text(1 << 20, 'a');
  const std::string big = R"({"type":"generate","request_id":"big","prompt":")" + big_text + "\"}";
  put_large("frame_stream", "mib-frame", cut({}, frame(big)));
  put_large("frame_stream", "mib-frame-odd-cuts", cut({255, 17, 254}, frame(big)));
  const std::string b64 = quorva::crypto::base64::encode(std::vector<std::uint8_t>(big.begin(), big.end()));
  std::string parts;
  const std::size_t n = quorva::network::bridge::framing::ChunkAssembler::kMaxParts;
  // Rounded up, so that n parts are enough for the whole text. The request has 1048626 bytes,
  // which makes 1398168 characters of base64. With 128 parts the step is 10924, and the last part
  // holds the remaining 10820; append stops at the end of the text by itself.
  const std::size_t step = (b64.size() + n - 1) / n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (n - 1 - i) * step;  // last part first
    std::string part = R"({"type":"__chunk","chunk_id":"max","index":)";
    part.append(std::to_string(n - 1 - i)).append(R"(,"total":)").append(std::to_string(n));
    part.append(R"(,"data_b64":")").append(b64, at, step).append("\"}");
    parts += frame(part);
  }
  put_large("frame_stream", "128-parts", cut({}, parts));

  // A long answer: thousands of token events cut in odd places (each line is read twice as JSON, so a few
  // thousand keep an instrumented run near a second).
  std::string stream;
  for (int i = 0; i < 5000; ++i)
    stream.append("data: {\"choices\":[{\"delta\":{\"content\":\"tok")
        .append(std::to_string(i))
        .append("\"},\"index\":0}]}\n\n");
  stream += "data: [DONE]\n\n";
  put_large("sse_lines", "long-stream", cut({}, stream));
  // The stored sizes mean pieces of 201, 4 and 78 bytes in turn. These do not match the length of
  // an event, so the cuts keep falling in different places.
  put_large("sse_lines", "long-stream-cut", cut({200, 3, 77}, stream));
  // A single line of over a MiB, with no line end until its last bytes, so the framer has to take
  // it as one line.
  put_large("sse_lines", "long-line",
            cut({}, std::string("data: {\"content\":\"").append(1 << 20, 'x').append("\"}\n\n")));

  // Audio of a MiB in a chat request, and a long image prompt: whole frames, so the target sends them as
  // they are.
  const std::string audio = quorva::crypto::base64::encode(std::vector<std::uint8_t>(1 << 20, 0x5a));
  put_large("phone_routes", "big-audio",
            route("generate") + R"({"type":"generate","request_id":"a","version":2,"messages":[{"role":"user","content":"listen"}],"audios":{"0":[{"mime":"audio/wav","bytes":")" +
                audio + "\"}]}}");
  put_large("phone_routes", "big-prompt",
            route("generate_image") + R"({"type":"generate_image","request_id":"p","prompt":")" +
                std::string(256 << 10, 'a') + "\"}");

  // The largest frames a session carries, back to back.
  std::string frames(1, '\0');
  // The request comes to 65038 bytes, which the two length bytes of record hold as 0E FE. The
  // padding can grow by fewer than 500 bytes before that length overflows.
  const std::string padded = R"({"type":"list_models","request_id":")" + std::string(65000, 'p') + "\"}";
  for (int i = 0; i < 8; ++i) frames += record(0, padded);
  put_large("noise_transport", "largest-frames", frames);

  // Archives past the limits of the fuzz target (64 entries, 256 KiB).
  std::vector<TarEntry> many;
  for (int i = 0; i < 100; ++i) many.push_back({std::string("f").append(std::to_string(i)), AE_IFREG, "x"});
  put_large("release_archive", "too-many-entries", std::string(1, '\0') + plain_tar(many));
  // Each file of 200 KiB stays under the limit of 256 KiB and just the two together pass it, so
  // the count has to run across entries and not start again with each file.
  put_large("release_archive", "too-many-bytes",
            std::string(1, '\0') + plain_tar({{"a", AE_IFREG, std::string(200 << 10, 'a')},
                                              {"b", AE_IFREG, std::string(200 << 10, 'b')}}));
  put_large("release_archive", "too-many-bytes.zip",
            std::string(1, '\1') + quorva::testing::build_zip({ArchiveEntry::file("a", std::string(300 << 10, 'a'))}));
  put_large("release_archive", "understated-size",
            std::string(1, '\0') + plain_tar({{"a", AE_IFREG, std::string(300 << 10, 'a'), 0644, 10}}));
}

}  // namespace

// Runs in one of two modes that share no output folder variable: the large seeds use large_root,
// the corpus uses root. In the second mode root is set first, and the writers then depend on
// nothing but it, so their order is free. Any other number of arguments prints the usage and
// returns 2 before anything is written.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--large") {
    large_root = argv[2];
    large_seeds();
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: fuzz_write_seeds <corpus dir> | --large <dir>\n";
    return 2;
  }
  root = argv[1];
  json_records();
  bridge_frames();
  handshakes();
  event_lines();
  gguf_heads();
  http_heads();
  runner_output();
  image_sidecars();
  release_listings();
  release_archives();
  noise_transport();
  phone_routes();
  return 0;
}
