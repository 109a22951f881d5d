#pragma once
// The Flux companion files as the window and the phones both use them: their status, an install of the
// missing ones with a running byte count across slots, and its cancel. Each door tells its own listener
// (the window by events, the asking phone by frames); the install itself, its tally and its registry are
// written here once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/flux_companions.hpp"
#include "image/flux_companions/installer.hpp"
#include "runtime/cells.hpp"

namespace quorva::operations::flux_companions {

using image::flux_companions::FluxCompanion;
using image::flux_companions::FluxCompanionStatus;
using image::flux_companions::installer::CancelFlag;
using image::flux_companions::installer::CompanionInstallError;

// Longest install id a cancel looks up.
inline constexpr std::size_t kMaxInstallIdBytes = 64;

struct Context {
  runtime::SharedRw<config::DesktopSettings> settings;  // where the files go
  // The weights' hub and the companions' repositories they come from, the install lock and the registry.
  std::shared_ptr<image::ImageContext> image;
};

// Who started an install: a door cancels only its own. The running installs are the image context's.
using image::flux_companions::Door;
using image::flux_companions::InstallRegistry;

// 32 lower-case hex digits of 16 random bytes.
std::string new_install_id();

// One install's byte count across slots: a slot counts at its nominal size once the next slot first
// reports, so the overall figure moves by nominal sizes, not by bytes received.
struct Tally {
  std::uint64_t overall_total = 0;  // the nominal sizes of the slots missing when the install began

  std::mutex mutex;
  std::uint64_t completed_bytes = 0;  // nominal sizes of the slots the install has moved past
  std::optional<FluxCompanion> last_slot;

  // The overall bytes after a report of `downloaded` bytes of `slot` (saturating).
  std::uint64_t overall(FluxCompanion slot, std::uint64_t downloaded);
};

struct Progress {
  FluxCompanion slot = FluxCompanion::Vae;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t overall_downloaded = 0;
  std::uint64_t overall_total = 0;
};
// Called from the installing task, never concurrently with itself; must not wait.
using ProgressSink = std::function<void(const Progress&)>;

boost::asio::awaitable<FluxCompanionStatus> status(const Context& context);

struct Started {
  std::string install_id;
  CancelFlag cancel;
};
// A fresh id registered for `door` in the context's registry.
Started begin_install(const Context& context, Door door);

// The install: the overall total from the disk now, the installer with the cancel flag, then the registry
// entry goes (whatever the outcome). Answers whether all three files are present afterwards (a run can
// succeed and still leave one missing when a move failed), or the installer's error.
boost::asio::awaitable<std::expected<bool, CompanionInstallError>> run_install(const Context& context,
                                                                               Started started,
                                                                               ProgressSink sink);

enum class CancelError { bad_id };  // empty, or longer than kMaxInstallIdBytes
// Raises the flag of `door`'s install; true when it was registered.
std::expected<bool, CancelError> cancel_install(const Context& context, std::string_view install_id,
                                                Door door);

}  // namespace quorva::operations::flux_companions
