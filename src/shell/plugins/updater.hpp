#pragma once
// The self-updater. It reads the release manifest, compares its version with the shell's, downloads the
// package over HTTPS and accepts it only when its Ed25519 signature verifies against the configured public
// key. "install" verifies the kept package again and hands it to the user (shown in the file manager): the
// program never replaces itself. A missing or bad signature refuses the update.
//
// The manifest (JSON): {"version": "0.2.0", "url": "https://…/quorva-desktop-0.2.0.deb",
// "signature": "<standard base64 of the 64-byte signature over the package bytes>"}; other keys are ignored.
// The key format is described with kUpdaterPublicKey (endpoints.hpp).

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/endpoints.hpp"
#include "shell/plugins/opener.hpp"
#include "storage/json.hpp"

namespace quorva::shell::plugins::updater {

struct UpdaterError {
  enum class Kind {
    bad_public_key,      // the configured key is not a two-line key file with a 32-byte key
    insecure_url,        // not https (or, in tests, not plain http to a loopback address)
    network,             // the transfer failed
    http_status,         // the server answered something other than 200
    too_large,           // beyond the size cap
    bad_manifest,        // not the manifest record
    bad_version,         // a version that is not a semantic version
    no_update,           // the manifest's version is not newer
    missing_signature,   // the manifest carries no signature
    bad_signature,       // the signature does not verify over the bytes
    nothing_downloaded,  // install before a download
    write_failed,        // the package could not be kept
    reveal_failed,       // the file manager could not show it
  };
  Kind kind;
  std::string detail;

  std::string_view code() const;
  std::string text() const;
};

struct Manifest {
  std::string version;
  std::string url;
  std::optional<std::string> signature;

  static storage::json::Result<Manifest> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

using PublicKey = std::array<std::uint8_t, 32>;

// The key line of the configured key file (see kUpdaterPublicKey).
std::expected<PublicKey, UpdaterError> parse_public_key(std::string_view configured);

// Ed25519 over exactly `bytes`; `signature_b64` is standard base64 of 64 bytes.
std::expected<void, UpdaterError> verify_signature(std::string_view bytes, std::string_view signature_b64,
                                                   const PublicKey& key);

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release and "+" build part.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  friend bool operator==(const Version&, const Version&) = default;
};
std::optional<Version> parse_version(std::string_view text);
// Precedence: build metadata ignored, a pre-release ranks below its release, identifiers compare
// numerically when both are numbers, numbers below words, a shorter list below a longer equal prefix.
std::strong_ordering compare(const Version& a, const Version& b);

// https, or plain http to 127.0.0.0/8, localhost or [::1] when `allow_loopback_http`.
std::expected<void, UpdaterError> check_url(std::string_view url, bool allow_loopback_http);

// The file name the package is kept under: the URL path's last segment when it is a plain name of letters,
// digits, ".", "_" and "-" (not starting with "."), else "quorva-desktop-update".
std::string package_file_name(std::string_view url);

struct UpdateInfo {
  std::string version;
  std::string current_version;
};

struct Package {
  std::string version;
  std::filesystem::path file;
};

// Blocking (network and file work): call it from the blocking pool. Thread-safe.
class Updater {
 public:
  Updater(Endpoints endpoints, std::string current_version, std::shared_ptr<opener::Launcher> launcher);

  // The newer version the manifest offers, or nothing when it offers none.
  std::expected<std::optional<UpdateInfo>, UpdaterError> check();
  // Fetches the manifest and the package, verifies it and keeps it in the download folder.
  std::expected<Package, UpdaterError> download();
  // Verifies the kept package again and shows it to the user.
  std::expected<Package, UpdaterError> install();
  std::expected<Package, UpdaterError> download_and_install();

 private:
  struct Kept {
    Package package;
    std::string signature;
  };
  std::expected<Manifest, UpdaterError> fetch_manifest();
  std::filesystem::path download_dir() const;

  Endpoints endpoints_;
  std::string current_version_;
  std::shared_ptr<opener::Launcher> launcher_;
  std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace quorva::shell::plugins::updater
