// What the bridge's crypto costs: encrypting and framing one message of a token's size (~300 bytes) and of a
// full 64 KiB frame, beside raw ChaCha20-Poly1305 on the same sizes (in process, and as `openssl speed`
// measures it on this machine in the same run), the CPU time of one responder handshake beside the five
// X25519 operations it holds (`openssl speed ecdhx25519`), and SHA-256 (the downloads' digest) beside
// `openssl speed -evp sha256`.
// area: crypto network
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/fingerprint.hpp"
#include "crypto/noise.hpp"
#include "crypto/responder.hpp"
#include "crypto/sha256.hpp"
#include "google_figures.hpp"
#include "network/bridge/transport/codec.hpp"

extern char** environ;

namespace {

using namespace quorva;

constexpr std::int64_t kTokenFrame = 300;
constexpr std::int64_t kFullFrame = crypto::noise::kMaxPlaintextLen;  // 65,519 bytes: a 65,539-byte frame

struct Keys {
  crypto::StaticKeypair desk = *crypto::StaticKeypair::generate();
  crypto::StaticKeypair phone = *crypto::StaticKeypair::generate();
  crypto::Key32 psk{};
};

const Keys& keys() {
  static Keys k;
  return k;
}

crypto::noise::HandshakeState phone_handshake() {
  return *crypto::noise::HandshakeState::create(crypto::noise::kBridgeProtocol,
                                                crypto::noise::Role::initiator, keys().phone.private_key,
                                                {.remote_static = keys().desk.public_key, .psk = keys().psk});
}

crypto::noise::TransportState desk_transport() {
  auto phone = phone_handshake();
  auto desk = crypto::build_responder(keys().desk.private_key, keys().psk);
  auto m1 = phone.write_message({});
  (void)desk->read_message(*m1);
  (void)desk->write_message({});
  return *std::move(*desk).into_transport();
}

void BM_EncryptAndFrame(benchmark::State& state) {
  auto transport = desk_transport();
  std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto frame = network::bridge::transport::codec::encode_noise_frame(transport, plaintext);
    if (!frame) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptAndFrame)->Arg(kTokenFrame)->Arg(kFullFrame);
constexpr double kMiB = 1024.0 * 1024.0;
const bool declared_frame =
    bench::declare({.run = "BM_EncryptAndFrame/300", .name = "bridge_noise.encrypt_frame_300B",
                    .counter = "bytes_per_second", .unit = "MiB/s", .scale = 1 / kMiB}) &&
    bench::declare({.run = "BM_EncryptAndFrame/65519", .name = "bridge_noise.encrypt_frame_64KiB",
                    .counter = "bytes_per_second", .unit = "MiB/s", .scale = 1 / kMiB});

// The same AEAD straight through EVP with the key set once, without Noise's nonce handling or the frame
// buffer.
void BM_RawChaChaPoly(benchmark::State& state) {
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 'x'), out(in.size() + 16);
  unsigned char key[32] = {1}, iv[12] = {0}, tag[16];
  EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
    ++iv[11];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_RawChaChaPoly)->Arg(kTokenFrame)->Arg(kFullFrame);
const bool declared_raw =
    bench::declare({.run = "BM_RawChaChaPoly/300", .name = "bridge_noise.raw_chachapoly_300B",
                    .counter = "bytes_per_second", .unit = "MiB/s", .scale = 1 / kMiB}) &&
    bench::declare({.run = "BM_RawChaChaPoly/65519", .name = "bridge_noise.raw_chachapoly_64KiB",
                    .counter = "bytes_per_second", .unit = "MiB/s", .scale = 1 / kMiB});

// One admission with the right key: read the phone's first message, reply, split, derive the device key.
void BM_ResponderHandshake(benchmark::State& state) {
  auto phone = phone_handshake();
  auto first = *phone.write_message({});
  for (auto _ : state) {
    auto desk = crypto::build_responder(keys().desk.private_key, keys().psk);
    auto payload = desk->read_message(first);
    auto reply = desk->write_message({});
    auto device_key = crypto::derive_device_key(desk->handshake_hash());
    auto transport = std::move(*desk).into_transport();
    if (!payload || !reply || !transport) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(device_key);
  }
}
BENCHMARK(BM_ResponderHandshake)->Unit(benchmark::kMicrosecond);
const bool declared_handshake =
    bench::declare({.run = "BM_ResponderHandshake", .name = "bridge_noise.responder_handshake", .unit = "us"});

// The downloads' digest, fed in the blocks a transfer hands it.
void BM_Sha256(benchmark::State& state) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    crypto::Sha256 sha;
    sha.update(block);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
constexpr long kShaBlock = 1 << 20;
BENCHMARK(BM_Sha256)->Arg(kShaBlock);
const bool declared_sha = bench::declare({.run = "BM_Sha256/1048576", .name = "bridge_noise.sha256_1MiB",
                                          .counter = "bytes_per_second", .unit = "MiB/s", .scale = 1 / kMiB});

// The machine-readable output (-mr) of `openssl speed` with `args`, or nothing.
std::optional<std::string> openssl_speed_output(std::vector<std::string> args) {
  args.insert(args.begin(), {"openssl", "speed", "-seconds", "1", "-mr"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// `openssl speed -evp <cipher or digest>` on blocks of `bytes`, in bytes per second, read from its "+F:" line.
std::optional<double> openssl_speed(const char* evp, long bytes) {
  auto output = openssl_speed_output({"-evp", evp, "-bytes", std::to_string(bytes)});
  if (!output) return std::nullopt;
  const std::string& out = *output;
  auto at = out.find("+F:");
  if (at == std::string::npos) return std::nullopt;
  auto end = out.find('\n', at);
  std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  auto colon = line.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    return std::stod(line.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
}

// Seconds per X25519 key agreement (`openssl speed ecdhx25519`), from its "+F5:<n>:<bits>:<ops/s>:<s/op>" line.
std::optional<double> openssl_x25519_seconds() {
  auto output = openssl_speed_output({"ecdhx25519"});
  if (!output) return std::nullopt;
  auto at = output->find("+F5:");
  for (int field = 0; field < 3 && at != std::string::npos; ++field) at = output->find(':', at + 1);
  if (at == std::string::npos) return std::nullopt;
  try {
    const double ops = std::stod(output->substr(at + 1));
    return ops > 0 ? std::optional<double>(1.0 / ops) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// A responder's handshake holds five X25519 operations: its ephemeral key, then es, ss, ee and se.
constexpr int kHandshakeX25519 = 5;

}  // namespace

int main(int argc, char** argv) {
  // The anchors take seconds of their own; the short run only proves that the benchmarks still work.
  if (!bench::short_mode()) {
    for (long bytes : {kTokenFrame, kFullFrame}) {
      auto speed = openssl_speed("chacha20-poly1305", bytes);
      if (speed) {
        std::printf("openssl speed -evp chacha20-poly1305, %ld-byte blocks: %.1f MiB/s\n", bytes, *speed / kMiB);
        const char* size = bytes == kTokenFrame ? "300B" : "64KiB";
        bench::set_anchor(std::string("bridge_noise.encrypt_frame_") + size, *speed / kMiB);
        bench::set_anchor(std::string("bridge_noise.raw_chachapoly_") + size, *speed / kMiB);
      } else {
        std::printf("openssl speed -evp chacha20-poly1305, %ld-byte blocks: not available\n", bytes);
      }
    }
    if (auto speed = openssl_speed("sha256", kShaBlock)) {
      std::printf("openssl speed -evp sha256, %ld-byte blocks: %.1f MiB/s\n", kShaBlock, *speed / kMiB);
      bench::set_anchor("bridge_noise.sha256_1MiB", *speed / kMiB);
    }
    if (auto x25519 = openssl_x25519_seconds()) {
      std::printf("openssl speed ecdhx25519: %.1f us per operation, %d of them %.1f us\n", *x25519 * 1e6,
                  kHandshakeX25519, kHandshakeX25519 * *x25519 * 1e6);
      bench::set_anchor("bridge_noise.responder_handshake", kHandshakeX25519 * *x25519 * 1e6);
    }
    std::fflush(stdout);
  }
  return bench::run_google_benchmarks(argc, argv);
}
