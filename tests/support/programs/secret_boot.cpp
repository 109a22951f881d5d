// One start of the desktop core over the real secret layers, for the reboot tests.
//
//   secret_boot SERVICE MODE PASSWORD [pair]
//
// MODE: "unlocked"   start gnome-keyring-daemon --unlock (PASSWORD on its standard input) on the
//                    inherited session bus (run it under dbus-run-session)
//       "locked"     start gnome-keyring-daemon without --unlock
//       "none"       start no keyring daemon (with no session bus at all: kernel-only mode)
//
// It builds the secret backend the way the program does (service SERVICE), boots the application state
// on the home in the environment, reads the bridge identity, the paired devices, the revocation list and
// one device key, and with "pair" then stores a paired-device list long enough to be chunked, two
// revocations and the first device's key, and reads everything again. It prints one JSON object on
// standard output, ends the keyring daemon and exits 0.

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "ipc/persistence.hpp"
#include "ipc/types.hpp"
#include "state/app_state.hpp"
#include "storage/layered_store.hpp"
#include "support/secret_service_session.hpp"

namespace {

using nlohmann::json;
using namespace quorva;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string text_or_status(const storage::StorageResult<std::optional<storage::Bytes>>& got) {
  if (!got) return "error:" + std::string(got.error().code());
  if (!*got) return "absent";
  return std::string(storage::as_text(**got));
}

// What the store holds, as the bridge and the commands would read it.
json snapshot(storage::SecretStore& store) {
  json out;
  auto devices = network::paired_devices::PAIRED_DEVICES.try_load(store);
  if (devices) {
    auto encoded = network::paired_devices::PAIRED_DEVICES.encode(*devices);
    out["devices"] = encoded ? *encoded : "encode-failed";
    out["device_count"] = devices->size();
  } else {
    out["devices"] = "error:" + std::string(devices.error().code());
  }
  auto revoked = network::paired_devices::REVOKED_PEER_FINGERPRINTS.try_load(store);
  out["revoked"] = revoked ? json(*revoked) : json("error:" + std::string(revoked.error().code()));
  out["psk"] = text_or_status(store.get("peer_psk_v1:dev-0"));
  return out;
}

std::string outcome(const std::expected<void, ipc::IpcError>& r) {
  return r ? "ok" : std::string(r.error().kind_text());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: secret_boot SERVICE unlocked|locked|none PASSWORD [pair]\n");
    return 2;
  }
  const std::string service = argv[1];
  const std::string mode = argv[2];
  const std::string password = argv[3];
  const bool pair = argc > 4 && std::string(argv[4]) == "pair";

  std::mutex events_mutex;
  json events = json::array();
  log::set_capture_hook([&](const log::Record& record) {
    json fields = json::object();
    for (const auto& [name, value] : record.fields) fields[name] = value;
    std::lock_guard lock(events_mutex);
    events.push_back({{"level", std::string(log::level_name(record.level))},
                      {"target", record.target},
                      {"message", record.message},
                      {"fields", fields}});
  });

  std::optional<testing::GnomeKeyring> keyring;
  try {
    if (mode == "unlocked" || mode == "locked") {
      const char* home = std::getenv("HOME");
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!home || !runtime) throw std::runtime_error("HOME and XDG_RUNTIME_DIR must be set");
      testing::GnomeKeyring::Options options{home, runtime, std::nullopt, std::nullopt};
      if (mode == "unlocked") options.unlock_password = password;
      keyring.emplace(options);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secret_boot: %s\n", e.what());
    return 3;
  }

  storage::SecretServiceEndpoint endpoint;
  endpoint.service = service;
  endpoint.operation_timeout = std::chrono::seconds(3);
  auto backend = storage::make_secret_backend(endpoint);
  auto state = state::AppState::boot(backend);
  auto& store = *state->secret_store;

  json report;
  report["layers"] = std::string(backend->layers());
  report["public_key"] = hex(state->static_keypair->public_key);
  report["mdns_suffix"] = state->mdns_suffix;
  // Straight to the layered backend, below the chunking: is the identity readable at all?
  report["noise_get"] = [&] {
    auto got = backend->get("noise_static_v1");
    if (!got) return "error:" + std::string(got.error().code());
    return std::string(*got ? "value" : "absent");
  }();
  report["before"] = snapshot(store);

  if (pair) {
    std::vector<ipc::PairedDevice> devices;
    for (int i = 0; i < 6; ++i) {
      ipc::PairedDevice d;
      d.id = "dev-" + std::to_string(i);
      d.display_name = "Test phone number " + std::to_string(i) + " with a name long enough to need chunks";
      d.last_seen_unix = 1700000000 + i;
      d.fingerprint = hex(random_bytes(32));
      devices.push_back(std::move(d));
    }
    json writes;
    writes["devices"] = outcome(ipc::persistence::persist_devices(store, devices));
    writes["revoke_1"] = outcome(ipc::persistence::append_revocation(store, hex(random_bytes(32))));
    writes["revoke_2"] = outcome(ipc::persistence::append_revocation(store, hex(random_bytes(32))));
    auto psk = store.put_text("peer_psk_v1:dev-0", crypto::base64::encode(random_bytes(32)));
    writes["psk"] = psk ? "ok" : "error:" + std::string(psk.error().code());
    report["writes"] = writes;
    report["after"] = snapshot(store);
  }

  {
    std::lock_guard lock(events_mutex);
    report["events"] = events;
  }
  log::set_capture_hook(nullptr);
  std::printf("%s\n", report.dump().c_str());
  std::fflush(stdout);
  state.reset();
  backend.reset();
  if (keyring) keyring->stop();
  return 0;
}
