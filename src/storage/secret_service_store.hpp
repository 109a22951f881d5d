#pragma once
// The durable secret layer: the freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC, ...) on the
// session bus, reached through libsecret. Each entry is one item of the default keyring with the attributes
// service=<service name> and key=<secret-store key>; its secret is the same padded standard base64 text
// the kernel key holds.
//
// Nothing here asks the user, except create_default_keyring: a locked keyring, an item the service would
// only hand out after a prompt, or a service that answers with a prompt is a failure, never a dialog. Every operation has one
// time budget for all its D-Bus calls; after a time-out the store fails at once for a while instead of
// making every caller wait again. The calls run on private main contexts, so the store may be used from
// any thread, the GTK main thread included, without touching the global default context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "storage/secret_store.hpp"

namespace quorva::storage {

struct SecretServiceEndpoint {
  // The "service" attribute of every item (and the kernel service name of the layered store).
  std::string service = "com.quorva.desktop";
  // A D-Bus address; none: the user's session bus.
  std::optional<std::string> bus_address;
  // The budget of one store operation, all its D-Bus calls together (also of the presence probe).
  std::chrono::milliseconds operation_timeout{5000};
  // After an operation ran out of time, operations fail at once for this long.
  std::chrono::milliseconds retry_after_timeout{30000};
  // How long create_default_keyring waits for the user to answer the desktop's prompt.
  std::chrono::milliseconds prompt_timeout{std::chrono::minutes(3)};
};

enum class DefaultKeyring : std::uint8_t {
  ready,    // exists and is unlocked
  missing,  // the "default" alias names no collection
  locked,   // exists, locked
};

// How the request for a default keyring ended when the service answered it.
enum class KeyringCreation : std::uint8_t {
  created,    // a collection was created, or one held the alias already
  dismissed,  // the user dismissed the desktop's prompt: nothing was created
};

inline constexpr std::string_view kSecretServiceBusName = "org.freedesktop.secrets";
inline constexpr std::string_view kSecretSchemaName = "com.quorva.desktop.Secret";

enum class SecretServicePresence : std::uint8_t {
  absent,   // no session bus, or nobody owns the name and the bus cannot start it
  present,  // owned, or activatable
  unknown,  // the bus did not answer in time: cannot tell
};

struct SecretServiceProbe {
  SecretServicePresence presence = SecretServicePresence::unknown;
  bool has_owner = false;
  bool activatable = false;
  std::string detail;  // why absent or unknown
};

// Asks the session bus (or `endpoint.bus_address`) whether a Secret Service exists, within the
// endpoint's operation time-out. Starts nothing.
SecretServiceProbe probe_secret_service(const SecretServiceEndpoint& endpoint);

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(SecretServiceEndpoint endpoint = {});
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  const SecretServiceEndpoint& endpoint() const { return endpoint_; }

  // Every failure is StorageError::Backend ("secret backend unavailable: Secret Service: ..."), except a
  // stored text that is not strict base64, which is StorageError::Serialization.
  StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  StorageResult<std::optional<Bytes>> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;

  // Whether the default keyring exists and is unlocked; nothing is unlocked or created.
  StorageResult<DefaultKeyring> default_keyring();
  // Asks the service to create the default keyring (CreateCollection with the "default" alias). A
  // service that wants to ask the user answers with a prompt: it is shown (the desktop's own dialog) and
  // its Completed signal awaited for `endpoint.prompt_timeout`, or until `stop`. The user's answer is the
  // result (created or dismissed); a prompt left unanswered or stopped is dismissed by this call and
  // fails, as does any other failure, since the user never decided.
  StorageResult<KeyringCreation> create_default_keyring(std::stop_token stop = {});

 private:
  struct Impl;
  const SecretServiceEndpoint endpoint_;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::storage
