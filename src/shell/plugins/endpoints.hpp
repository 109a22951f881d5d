#pragma once
// Outside places the shell's plug-ins reach. Production uses the defaults; tests pass their own record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorva::shell::plugins {

// The version the shell reports to the page and the updater compares with the release manifest; the
// program's own build version (QUORVA_VERSION) is a different text.
inline constexpr std::string_view kShellVersion = "0.1.0-alpha.2";

// The update signature key: the standard base64 of a two-line key file. Line 1 is a comment naming the key;
// line 2 is the standard base64 of the raw 32-byte Ed25519 public key. Every update package is signed with
// the matching private key: the manifest's "signature" is the base64 of the 64-byte Ed25519 signature over
// the package's exact bytes.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IFF1b3J2YSBEZXNrdG9wIHVwZGF0ZSBzaWduaW5nIGtleQpWMnpzTjlkQU1jdHI0UElvcU03RDRjak0zSHpJ"
    "bDc4NnFLR3BIQWRBZHZZPQo=";

struct Endpoints {
  // The release manifest: {"version": "...", "url": "...", "signature": "..."}.
  std::string updater_manifest_url = "https://updates.quorva.app/updater/latest.json";
  std::string updater_public_key = std::string(kUpdaterPublicKey);
  // Where verified packages are kept for the user; empty: "updates" in the application data directory.
  std::filesystem::path update_download_dir;
  // Tests only: lets the updater use plain http to a loopback address, and then every connection, redirect
  // targets included, must reach a loopback address. Production speaks HTTPS only, redirects included.
  bool allow_loopback_http = false;

  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds package_timeout{30 * 60'000};
  std::uint64_t max_manifest_bytes = 64 * 1024;
  std::uint64_t max_package_bytes = 512ULL * 1024 * 1024;
};

}  // namespace quorva::shell::plugins
