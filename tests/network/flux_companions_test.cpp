// The phones' Flux companion install bookkeeping: the registry of install ids and cancel flags, the overall
// byte sums of the progress frames, their drop on a full queue, and the failed frame's keys per reason.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "image/context.hpp"
#include "network/bridge/handlers/flux_companions.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/temp_home.hpp"

namespace quorva::network::bridge::handlers::flux_companions {
namespace {

using image::flux_companions::Door;
using image::flux_companions::FluxCompanion;
using image::flux_companions::installer::CompanionInstallError;
using nlohmann::json;

// Only sums and echoes of these sizes are checked; no file is read. The three together make
// 5,734,662,144 bytes, and kT5 alone is past the 32-bit limit of 4,294,967,295, so byte counts
// must stay std::uint64_t all along the path.
constexpr std::uint64_t kVae = 351'272'960;
constexpr std::uint64_t kClipL = 257'949'696;
constexpr std::uint64_t kT5 = 5'125'439'488;

// add() hands back a flag that the registry and the caller share: cancel() raises it from the
// registry's side and load() sees it on the caller's. A cancel succeeds only when both the id and
// the door match a present entry, and its return value tells whether it found one.
TEST(FluxInstallRegistry, IdsAreFreshHexAndFlagsAreKeptApart) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const auto id = operations::flux_companions::new_install_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The set swallows duplicates, so any repeated id would leave fewer than the 50 entries
    // expected after the loop.
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);

  image::flux_companions::InstallRegistry reg;
  const auto a = operations::flux_companions::new_install_id();
  const auto b = operations::flux_companions::new_install_id();
  auto flag_a = reg.add(a, Door::phone);
  auto flag_b = reg.add(b, Door::phone);
  EXPECT_FALSE(flag_a->load());
  EXPECT_TRUE(reg.cancel(a, Door::phone));
  EXPECT_TRUE(flag_a->load());
  EXPECT_FALSE(flag_b->load());
  // The entry stays until removed: a second cancel finds it again.
  EXPECT_TRUE(reg.cancel(a, Door::phone));
  // Removing drops the entry only. The flag object outlives it through the caller's handle, and
  // removal is not a cancel: flag_b is still false after its own entry is gone.
  reg.remove(a);
  EXPECT_FALSE(reg.cancel(a, Door::phone));
  EXPECT_FALSE(reg.cancel("never-registered", Door::phone));
  reg.remove("never-registered");  // no effect, no failure
  EXPECT_FALSE(flag_b->load());
  // The other door never reaches a phone's install.
  EXPECT_FALSE(reg.cancel(b, Door::window));
  EXPECT_FALSE(flag_b->load());
  reg.remove(b);
  EXPECT_FALSE(reg.cancel(b, Door::phone));
  EXPECT_FALSE(flag_b->load());
  EXPECT_EQ(reg.size(), 0u);
}

// A second add() under the same id puts a new flag in the entry. From then on cancel() raises the
// new flag only, so an install still watching the first one can no longer be stopped through the
// registry.
TEST(FluxInstallRegistry, RegisteringAnIdAgainLeavesTheOldFlagUnreachable) {
  image::flux_companions::InstallRegistry reg;
  const auto id = operations::flux_companions::new_install_id();
  auto first = reg.add(id, Door::phone);
  auto second = reg.add(id, Door::phone);
  EXPECT_TRUE(reg.cancel(id, Door::phone));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  reg.remove(id);
}

// One progress report in the order it is made, with the sum its frame must carry. The sum depends
// on the calls before it, so the rows of a case cannot be reordered.
struct Call {
  FluxCompanion slot;
  std::uint64_t downloaded;
  std::uint64_t total;
  std::uint64_t overall_downloaded;  // expected
};

// overall_total is handed to the progress object up front and echoed in each frame; the reports do
// not change it.
struct SumCase {
  const char* name;
  std::uint64_t overall_total;
  std::vector<Call> calls;
};

// The sum is the bytes of the finished slots plus the current slot's own. A slot counts as
// finished when a report for another slot arrives, and then adds its full nominal size whatever it
// last reported. In the first case Vae reports just 100 bytes, yet the ClipL report of 10 gives
// 351,272,960 + 10 = 351,272,970.
TEST(FluxInstallProgress, OverallBytesCountFinishedSlotsAtTheirNominalSize) {
  const std::vector<SumCase> cases = {
      {"vae then clip_l",
       kVae + kClipL + kT5,
       {{FluxCompanion::Vae, 100, kVae, 100}, {FluxCompanion::ClipL, 10, kClipL, 351'272'970}}},
      {"only t5xxl missing",
       kT5,
       {{FluxCompanion::T5xxl, 4096, kT5, 4096}, {FluxCompanion::T5xxl, kT5, kT5, kT5}}},
      {"repeated reports of one slot never add it",
       kVae,
       {{FluxCompanion::Vae, 10, kVae, 10},
        {FluxCompanion::Vae, 20, kVae, 20},
        {FluxCompanion::Vae, 20, 0, 20},
        {FluxCompanion::Vae, kVae, kVae, kVae}}},
      {"vae and t5xxl missing, clip_l present",
       kVae + kT5,
       {{FluxCompanion::Vae, kVae, kVae, kVae},
        {FluxCompanion::T5xxl, 7, kT5, kVae + 7},
        {FluxCompanion::T5xxl, kT5, kT5, kVae + kT5}}},
      // A server that sends more than the nominal size runs past the overall total; nothing clamps it.
      {"larger file than its nominal size", kVae, {{FluxCompanion::Vae, kVae + 5, kVae + 5, kVae + 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = runtime::make_channel<std::string>(framing::kOutboundCapacity);
    // The finished bytes and the last slot live in this object between reports, so each case needs
    // a new one; a shared one would carry the previous case's slots into the next sum.
    FluxInstallProgress progress;
    progress.request_id = "r-7";
    progress.install_id = "abc";
    progress.outbound = tx;
    progress.overall_total = c.overall_total;
    for (const auto& call : c.calls) {
      report_flux_install_progress(progress, call.slot, call.downloaded, call.total);
      const auto text = rx.try_receive();
      // The ASSERT ends the test here, because the next line dereferences the optional.
      ASSERT_TRUE(text.has_value());
      const auto frame = json::parse(*text);
      // Whole objects are compared, so an extra key fails the test just as a missing or wrong one
      // does.
      EXPECT_EQ(frame, json({{"type", "install_flux_companions_progress"},
                             {"request_id", "r-7"},
                             {"install_id", "abc"},
                             {"slot", image::flux_companions::label(call.slot)},
                             {"downloaded", call.downloaded},
                             {"total", call.total},
                             {"overall_downloaded", call.overall_downloaded},
                             {"overall_total", c.overall_total}}));
    }
    // Together with the receive after each report, this shows that a report queues exactly one
    // frame.
    EXPECT_FALSE(rx.try_receive().has_value());
  }
}

TEST(FluxInstallProgress, OverallBytesSaturate) {
  auto [tx, rx] = runtime::make_channel<std::string>(4);
  FluxInstallProgress progress;
  progress.request_id = "r";
  progress.install_id = "i";
  progress.outbound = tx;
  // Reporting ClipL after Vae closes the Vae slot and adds kVae, which brings the finished bytes
  // to exactly the 64-bit maximum. The one byte of ClipL would then wrap the sum to 0; it has to
  // stay at the maximum instead.
  progress.completed_bytes = std::numeric_limits<std::uint64_t>::max() - kVae;
  progress.last_slot = FluxCompanion::Vae;
  report_flux_install_progress(progress, FluxCompanion::ClipL, 1, kClipL);
  const auto frame = json::parse(*rx.try_receive());
  EXPECT_EQ(frame["overall_downloaded"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(FluxInstallProgress, AFullOrClosedQueueDropsTheFrameWithoutWaiting) {
  auto [tx, rx] = runtime::make_channel<std::string>(2);
  // These two messages use up the capacity of 2, so each report in the loop below meets a full
  // queue.
  ASSERT_TRUE(tx.try_send("one").has_value());
  ASSERT_TRUE(tx.try_send("two").has_value());
  FluxInstallProgress progress;
  progress.request_id = "r";
  progress.install_id = "i";
  progress.outbound = tx;
  progress.overall_total = kVae;
  // Nothing drains the queue here: a report that waited for room would never return.
  for (int i = 0; i < 100; ++i) report_flux_install_progress(progress, FluxCompanion::Vae, i, kVae);
  // The messages already queued keep their place and order; what is lost is the new report, not
  // the oldest entry.
  EXPECT_EQ(rx.try_receive(), "one");
  EXPECT_EQ(rx.try_receive(), "two");
  EXPECT_FALSE(rx.try_receive().has_value());

  // Room again: the next report goes out, with the slot's own bytes only (the dropped ones were the same
  // slot).
  report_flux_install_progress(progress, FluxCompanion::Vae, 500, kVae);
  const auto frame = json::parse(*rx.try_receive());
  EXPECT_EQ(frame["overall_downloaded"], 500u);

  // Closing the receiver also fails the send, but for another reason than a full queue; the report
  // must swallow both.
  rx.close();
  report_flux_install_progress(progress, FluxCompanion::ClipL, 1, kClipL);  // closed: dropped, no failure
  // The slot change is booked even though its frame was dropped: moving from Vae to ClipL added
  // kVae. Otherwise one lost frame would leave all later sums too low.
  EXPECT_EQ(progress.completed_bytes, kVae);
}

// The frame has four fixed keys, and the slot and hint appear only where the error has them. An
// absent value leaves its key out rather than writing null.
TEST(FluxInstallFailedFrame, KeysFollowTheReason) {
  using Kind = CompanionInstallError::Kind;
  struct Case {
    CompanionInstallError error;
    json extra;  // keys besides type, request_id, install_id and reason
  };
  const std::vector<Case> cases = {
      {CompanionInstallError::cancelled(), json::object()},
      {{Kind::Network, FluxCompanion::ClipL, "network", 0}, {{"slot", "clip_l"}, {"hint", "network"}}},
      // No installer measures free space: a disk_full failure names its slot only.
      {{Kind::DiskFull, FluxCompanion::T5xxl, {}, 0}, {{"slot", "t5xxl"}}},
      {{Kind::DiskFull, FluxCompanion::Vae, {}, 1234}, {{"slot", "vae"}}},
      {{Kind::InternalError, FluxCompanion::Vae, "checksum_mismatch", 0},
       {{"slot", "vae"}, {"hint", "checksum_mismatch"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error.reason()));
    json expected = {{"type", "install_flux_companions_failed"},
                     {"request_id", "r-1"},
                     {"install_id", "id-1"},
                     {"reason", c.error.reason()}};
    // The case's own keys are merged over the fixed four before comparing for equality, so a key
    // the case doesn't list must not appear. That is how the 1234 in the second DiskFull error is
    // shown to stay out of the frame.
    expected.update(c.extra);
    EXPECT_EQ(failed_frame("r-1", "id-1", c.error), expected);
  }
}

// An install that never gets its accepted frame out starts nothing and leaves nothing behind.
TEST(FluxInstallRequest, RefusedOrUnqueuedInstallsLeaveNothingRegistered) {
  // Both cases must fail before any install work begins: the first for lack of a request id, the
  // second because the reply queue is closed.
  struct Case {
    const char* name;
    std::optional<std::string> request_id;
    bool closed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no request id", std::nullopt, false, "malformed JSON frame"},
      {"session gone", "r-1", true, "backend error: outbound channel closed"},
  };
  // Declared before the state so that it is destroyed after it; the state is booted while this
  // home is in place.
  const quorva::testing::TempHome home;
  const auto state = state::AppState::boot(std::make_shared<quorva::testing::FakeSecretStore>(), {});
  const BridgeRuntimeContext context = state->bridge_runtime_context();
  // Reads the count afresh on each call, from the same registry the handler reaches through the
  // context.
  auto registered = [&] { return state->image_context->flux_installs.size(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = registered();
    auto [tx, rx] = runtime::make_channel<std::string>(framing::kOutboundCapacity);
    if (c.closed) rx.close();
    // The frame, the flags and the device id are named locals because the coroutine runs only
    // later, in io.run(), and they must still be alive then.
    const json frame = {{"type", "install_flux_companions"}};
    const router::SessionCancelFlags cancel_flags;
    const std::optional<std::string> device_id = "dev";
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io,
                                      handle_install_flux_companions(router::Request{
                                          frame, c.request_id, context, cancel_flags, tx, device_id}),
                                      boost::asio::use_future);
    // co_spawn has only queued the coroutine. This thread has to drive it here, since a done.get()
    // placed before run() would wait forever.
    io.run();
    const auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(registered(), before);
    // With the queue open, the refusal must come back as the handler's result alone, with no
    // accepted frame queued first.
    if (!c.closed) {
      EXPECT_FALSE(rx.try_receive().has_value());
    }
  }
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::flux_companions
