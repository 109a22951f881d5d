// Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/ from the project's own
// fixtures: the records' writers, the catalog stand-in's answers, a phone's real first handshake message,
// the stand-in llama-server's event lines and the GGUF headers of the reader's tests. Run by hand when a
// fixture changes: fuzz_write_seeds <corpus dir>. Seeds found by fuzzing are added beside these.

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "crypto/base64.hpp"
#include "crypto/noise.hpp"
#include "crypto/static_keypair.hpp"
#include "downloads/persistence.hpp"
#include "llm/server/sidecar.hpp"
#include "network/paired_devices.hpp"
#include "storage/json.hpp"
#include "support/fake_civitai.hpp"
#include "support/gguf_writer.hpp"

namespace fs = std::filesystem;
namespace g = quorva::testing::gguf;

namespace {

fs::path root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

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
  std::string out(1, static_cast<char>(sizes.size()));
  for (auto s : sizes) out += static_cast<char>(s);
  return out + body;
}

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
    if (res && res->status == 200) put("json_records", "civitai-" + std::to_string(++n) + ".json", res->body);
  }
}

void bridge_frames() {
  const std::string list = R"({"type":"list_models","request_id":"r1"})";
  const std::string generate =
      R"({"type":"generate","request_id":"r2","messages":[{"role":"user","content":"hello"}],"max_tokens":64})";
  const std::string data_b64 = quorva::crypto::base64::encode(
      std::vector<std::uint8_t>(generate.begin(), generate.end()));
  const std::string half = data_b64.substr(0, data_b64.size() / 2);
  const std::string rest = data_b64.substr(data_b64.size() / 2);
  const std::string part0 = R"({"type":"__chunk","chunk_id":"c1","index":0,"total":2,"data_b64":")" + half + "\"}";
  const std::string part1 = R"({"type":"__chunk","chunk_id":"c1","index":1,"total":2,"data_b64":")" + rest + "\"}";

  put("frame_stream", "two-frames", cut({}, frame(list) + frame(generate)));
  put("frame_stream", "chunked-byte-by-byte", cut({0}, frame(part0) + frame(part1)));
  put("frame_stream", "chunked-odd-cuts", cut({2, 6, 40}, frame(part1) + frame(part0) + frame(list)));
  put("frame_stream", "oversized-head", cut({}, std::string("\x00\x40\x00\x01", 4) + "x"));
  put("frame_stream", "cut-mid-frame", cut({3}, frame(list).substr(0, 20)));

  put("envelope", "list_models", list);
  put("envelope", "generate", generate);
  put("envelope", "no-request-id", R"({"type":"pair_status"})");
  put("envelope", "null-request-id", R"({"type":"list_models","request_id":null})");
  put("envelope", "unknown-type", R"({"type":"nope","request_id":"r9"})");
  put("envelope", "numeric-type", R"({"type":7,"request_id":"r9"})");
  put("envelope", "deep", std::string(200, '[') + std::string(200, ']'));
}

void handshakes() {
  // The desktop keys of handshake_fuzz.cpp and pairing_oob_fuzz.cpp.
  const quorva::crypto::Key32 desktop_private = {
      0x48, 0x2a, 0x11, 0x90, 0x07, 0x5c, 0x3e, 0xa1, 0x66, 0x0d, 0xf4, 0x21, 0x8b, 0x3c, 0x59, 0x72,
      0x13, 0xe8, 0x4f, 0x9a, 0x05, 0xbd, 0x62, 0x37, 0xc0, 0x1e, 0x88, 0x4d, 0xa3, 0x56, 0x0f, 0x61};
  quorva::crypto::Key32 psk{};
  for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<std::uint8_t>(i + 1);
  const auto desktop_public = *quorva::crypto::StaticKeypair::public_of(desktop_private);
  const quorva::crypto::Key32 phone_private = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                               7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  auto message = [&](const quorva::crypto::Key32& remote, const std::string& payload) {
    auto hs = quorva::crypto::noise::HandshakeState::create(
        quorva::crypto::noise::kBridgeProtocol, quorva::crypto::noise::Role::initiator, phone_private,
        {.remote_static = remote, .psk = psk});
    auto m = hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    return std::string(m->begin(), m->end());
  };
  const std::string good = message(desktop_public, R"({"hello":"phone"})");
  quorva::crypto::Key32 other = desktop_public;
  other[0] ^= 0x40;
  const std::string wrong_key = message(other, R"({"hello":"phone"})");
  const std::string empty_payload = message(desktop_public, "");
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
  put("pairing_oob", "not-base64", "!!!!");
  put("pairing_oob", "url-safe-alphabet", "-_-_");
}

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
  put("sse_lines", "error-mid-stream",
      cut({}, "data: {\"content\":\"a\",\"stop\":false}\n\n"
              "data: {\"error\":{\"code\":500,\"message\":\"context full\",\"type\":\"server_error\"}}\n\n"));
  put("sse_lines", "crlf-and-bad-utf8", cut({5}, "data: [DONE]\r\n\xff\xfe\n: keep-alive\n\nno newline at end"));
}

void gguf_heads() {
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
  put("gguf", "cut-in-kv", whole.substr(0, whole.size() / 3));

  g::Writer lying;
  lying.kv("general.architecture", g::str_with_length("llama", 0xFFFFFFFFFFull))
      .kv("general.name", g::str("x"));
  put("gguf", "string-length-lies", lying.bytes());

  g::Writer plain;
  plain.kv("general.architecture", g::str("llama")).kv("llama.context_length", g::u32(4096));
  put("gguf", "llama-minimal", plain.bytes());
  put("gguf", "magic-only", "GGUF");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_write_seeds <corpus dir>\n";
    return 2;
  }
  root = argv[1];
  json_records();
  bridge_frames();
  handshakes();
  event_lines();
  gguf_heads();
  return 0;
}
