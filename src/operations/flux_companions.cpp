/*
 * Runs an install of the missing Flux companion files for either door and turns the installer's
 * progress per slot into one overall count. begin_install comes first, since its id and cancel
 * flag are what run_install works with and what cancel_install later finds through the registry.
 * run_install copies the settings once, so a change made meanwhile doesn't reach a running
 * install.
 */
#include "operations/flux_companions.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"

namespace quorva::operations::flux_companions {
namespace {
namespace asio = boost::asio;
namespace fc = image::flux_companions;
namespace installer = image::flux_companions::installer;

// The comparison subtracts rather than adds, so the test itself can't wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

asio::awaitable<config::DesktopSettings> live_settings(const Context& context) {
  auto guard = co_await context.settings->read();
  co_return *guard;
}

}  // namespace

std::string new_install_id() {
  auto bytes = crypto::random::bytes<16>();
  // OpenSSL's generator does not fail once seeded; should it, a second draw, never a predictable id.
  if (!bytes) bytes = crypto::random::bytes<16>();
  if (!bytes) std::abort();
  return crypto::hex::encode(std::span<const std::uint8_t>(*bytes));
}

std::uint64_t Tally::overall(FluxCompanion slot, std::uint64_t downloaded) {
  std::lock_guard lock(mutex);
  // Only a change of slot adds a size, so repeated reports of one slot don't count it twice. With
  // nominal sizes 300 and 200, 100 bytes of the first give 100, then 50 bytes of the second give
  // 350.
  if (last_slot && *last_slot != slot) completed_bytes = saturating_add(completed_bytes, fc::expected_size(*last_slot));
  last_slot = slot;
  return saturating_add(completed_bytes, downloaded);
}

asio::awaitable<FluxCompanionStatus> status(const Context& context) {
  const auto settings = co_await live_settings(context);
  co_return co_await fc::status(settings.download_paths);
}

Started begin_install(const Context& context, Door door) {
  Started started{new_install_id(), nullptr};
  started.cancel = context.image->flux_installs.add(started.install_id, door);
  return started;
}

asio::awaitable<std::expected<bool, CompanionInstallError>> run_install(const Context& context,
                                                                        Started started, ProgressSink sink) {
  auto settings = co_await live_settings(context);
  // The hub switch keeps the desktop off the hub whoever asks.
  if (!settings.hf_api_enabled) {
    // begin_install has already registered the id, so this early way out must take the entry away
    // too.
    context.image->flux_installs.remove(started.install_id);
    co_return std::unexpected(CompanionInstallError{.kind = CompanionInstallError::Kind::HubOff});
  }
  // Copied here because the settings are moved into the installer's places below, while the paths
  // are needed again for the last status.
  const auto paths = settings.download_paths;
  auto tally = std::make_shared<Tally>();
  {
    const FluxCompanionStatus before = co_await fc::status(paths);
    for (const auto slot : fc::missing_companions(before))
      tally->overall_total = saturating_add(tally->overall_total, fc::expected_size(slot));
  }
  // The callback shares ownership of the tally, so the count lives as long as any copy of the
  // callback does.
  auto on_slot = [tally, sink = std::move(sink)](FluxCompanion slot, std::uint64_t downloaded, std::uint64_t total) {
    const auto overall = tally->overall(slot, downloaded);
    if (sink) sink(Progress{slot, downloaded, total, overall, tally->overall_total});
  };
  auto places = installer::context_for(std::move(settings), context.image);
  const auto result = co_await installer::install_all(std::move(places), std::move(on_slot), started.cancel);
  // Comes before the result is looked at, so a returned error leaves no entry behind either.
  context.image->flux_installs.remove(started.install_id);
  if (!result) co_return std::unexpected(result.error());
  const FluxCompanionStatus now = co_await fc::status(paths);
  co_return now.vae_installed && now.clip_l_installed && now.t5xxl_installed;
}

std::expected<bool, CancelError> cancel_install(const Context& context, std::string_view install_id,
                                                Door door) {
  // An id of 64 bytes still passes; new_install_id makes 32.
  if (install_id.empty() || install_id.size() > kMaxInstallIdBytes) return std::unexpected(CancelError::bad_id);
  return context.image->flux_installs.cancel(install_id, door);
}

}  // namespace quorva::operations::flux_companions
