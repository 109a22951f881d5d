#include "network/bridge/transport/pending.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorva::network::bridge::transport {
namespace {

namespace asio = boost::asio;

asio::ip::address at(const std::string& text) {
  return asio::ip::make_address(text);
}

struct Pending : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<PendingTable> table =
      PendingTable::make({.total = 6, .per_address = 3}, io.get_executor());

  PendingPlace admit(const std::string& address) {
    auto place = table->admit(at(address), io.get_executor());
    EXPECT_TRUE(place) << address;
    return place ? std::move(*place) : PendingPlace{};
  }
};

TEST_F(Pending, AnAddressAtItsCapIsRefusedWhileOthersStillGetIn) {
  std::vector<PendingPlace> held;
  for (int i = 0; i < 3; ++i) held.push_back(admit("127.0.0.2"));
  EXPECT_FALSE(table->admit(at("127.0.0.2"), io.get_executor()));
  held.push_back(admit("127.0.0.3"));
  EXPECT_EQ(table->size(), 4u);

  // A place given back (admitted, or the connection ended) makes room for the same address again.
  held.front().release();
  EXPECT_EQ(table->count_of(at("127.0.0.2")), 2u);
  held.push_back(admit("127.0.0.2"));
  EXPECT_FALSE(table->admit(at("127.0.0.2"), io.get_executor()));

  const auto report = table->take_report();
  EXPECT_EQ(report.refused, 2u);
  EXPECT_EQ(report.evicted, 0u);
  EXPECT_EQ(report.top_address, "127.0.0.2");
  EXPECT_EQ(report.top_count, 2u);
  EXPECT_EQ(table->take_report().refused, 0u);  // taken once
}

// Which pending connection a newcomer displaces when the table is full: the oldest of the address holding
// the most places; between addresses holding as many, the one whose oldest came first.
TEST_F(Pending, AFullTableClosesTheOldestOfTheAddressHoldingTheMost) {
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;  // in order; fills the table of 6
    std::string newcomer;
    std::size_t evicted_index;          // into arrivals
  };
  const std::vector<Case> cases = {
      {"one address holds the most",
       {"127.0.0.5", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.4"},
       "127.0.0.1",
       1},
      {"a tie goes to the address whose oldest came first",
       {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       "127.0.0.1",
       0},
      {"every address holds one: the oldest connection",
       {"127.1.0.1", "127.1.0.2", "127.1.0.3", "127.1.0.4", "127.1.0.5", "127.1.0.6"},
       "127.0.0.1",
       0},
      {"the newcomer's own address may be the one that gives way",
       {"127.0.0.4", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.6"},
       "127.0.0.2",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table = PendingTable::make({.total = 6, .per_address = 3}, io.get_executor());
    std::vector<PendingPlace> held;
    for (const auto& a : c.arrivals) held.push_back(admit(a));
    auto newcomer = table->admit(at(c.newcomer), io.get_executor());
    ASSERT_TRUE(newcomer);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].evicted(), i == c.evicted_index) << i;
    EXPECT_FALSE(newcomer->evicted());
    EXPECT_EQ(table->size(), 6u);
    const auto report = table->take_report();
    EXPECT_EQ(report.evicted, 1u);
    EXPECT_EQ(report.top_address, c.arrivals[c.evicted_index]);
    // The displaced connection's own end later gives nothing back twice.
    held[c.evicted_index].release();
    EXPECT_EQ(table->size(), 6u);
  }
}

// A phone mid-handshake is not pushed out by many addresses holding one idle place each, however old it is.
TEST_F(Pending, BetweenEqualAddressesTheLeastAdvancedGivesWay) {
  std::vector<PendingPlace> held;
  held.push_back(admit("127.0.0.1"));
  held[0].advance(2);  // its first message is in
  for (int i = 2; i <= 6; ++i) held.push_back(admit("127.1.0." + std::to_string(i)));
  held[1].advance(1);
  for (int round = 0; round < 4; ++round) held.push_back(std::move(*table->admit(at("127.2.0." + std::to_string(round + 1)), io.get_executor())));
  EXPECT_FALSE(held[0].evicted());
  EXPECT_FALSE(held[1].evicted()) << "a first byte is more than none";
  for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(held[i].evicted()) << i;
  // An address holding more still gives way first, however far its connections are.
  auto busy = admit("127.3.0.1");
  auto busy2 = admit("127.3.0.1");
  busy.advance(3);
  busy2.advance(3);
  EXPECT_TRUE(table->admit(at("127.4.0.1"), io.get_executor()));
  EXPECT_TRUE(busy.evicted());
  EXPECT_FALSE(held[0].evicted());
}

TEST_F(Pending, AnIdleCloseIsCountedAndGivesThePlaceBack) {
  auto a = admit("127.0.0.2");
  auto b = admit("127.0.0.2");
  a.closed_idle();
  EXPECT_EQ(table->count_of(at("127.0.0.2")), 1u);
  b.release();
  b.closed_idle();  // already given back: not counted
  const auto report = table->take_report();
  EXPECT_EQ(report.idle_closed, 1u);
  EXPECT_EQ(table->size(), 0u);
}

// A phone holds one place; while a crowd has fewer addresses than the table has places, some address of the
// crowd always holds more than the phone, so however the crowd churns, the phone's place never gives way.
// A crowd as large as the table can take it, unless the phone's address is known.
TEST_F(Pending, APhoneOutlastsAChurningCrowdSmallerThanTheTableOrFromAKnownAddress) {
  struct Case {
    const char* name;
    std::size_t crowd;  // addresses
    bool known;
    bool phone_stays;
  };
  const std::vector<Case> cases = {
      {"one address", 1, false, true},
      {"a few addresses", 3, false, true},
      {"as many addresses as the table holds less two", 6, false, true},
      {"as many addresses as the table holds", 8, false, false},
      {"many more addresses, the phone's known", 50, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table = PendingTable::make({.total = 8, .per_address = 4}, io.get_executor());
    if (c.known) table->recognise(at("127.0.0.1"), "phone");
    // The crowd first, then the phone, then the crowd reopening at once whatever was closed or refused.
    std::vector<PendingPlace> crowd;
    auto churn = [&](std::size_t i) {
      auto place = table->admit(at("127.1.0." + std::to_string(i % c.crowd + 1)), io.get_executor());
      if (place) {
        place->advance(1);  // a half handshake: some bytes in
        crowd.push_back(std::move(*place));
      }
      std::erase_if(crowd, [](const PendingPlace& p) { return p.evicted(); });
    };
    for (std::size_t i = 0; i < 4 * c.crowd; ++i) churn(i);
    auto phone = table->admit(at("127.0.0.1"), io.get_executor());
    ASSERT_TRUE(phone);
    phone->advance(1);
    for (std::size_t i = 0; i < 2000; ++i) churn(i);
    EXPECT_EQ(!phone->evicted(), c.phone_stays);
    EXPECT_EQ(phone->reserved(), c.known);
    EXPECT_LE(table->size(), 8u);
  }
}

// An address keeps every phone proven from it, with a place of its own for each (up to the paired-phone
// limit) beside the share of strangers' places any address has. The phones behind one router reconnecting
// at once all get in past a crowd; whoever comes first from the address takes its own places, so a stranger
// behind it holds at most those and its share; strangers elsewhere never take them.
TEST_F(Pending, EachPhoneProvenFromAnAddressHasAPlaceOfItsOwnBesideItsShare) {
  struct Proof {
    std::string address;
    std::string phone;
  };
  struct Case {
    const char* name;
    std::vector<Proof> proofs;
    std::size_t arriving;  // connections from the address at once, beside a crowd of other addresses
    std::size_t own;       // of those, in the address's own places
    std::size_t admitted;  // own places and strangers' places (3 per address here)
  };
  const std::string home = "127.0.0.1";
  auto phones = [&](int n, const std::string& where) {
    std::vector<Proof> out;
    for (int i = 1; i <= n; ++i) out.push_back({where, "phone-" + std::to_string(i)});
    return out;
  };
  auto more = [](std::vector<Proof> a, const std::vector<Proof>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"no phone proved anything: a stranger's share", {}, 5, 0, 3},
      {"one phone", phones(1, home), 5, 1, 4},
      {"one phone proven twice has one place", more(phones(1, home), phones(1, home)), 5, 1, 4},
      {"six phones behind one router reconnecting at once", phones(6, home), 6, 6, 6},
      {"six phones and strangers behind the router", phones(6, home), 12, 6, 9},
      {"nine phones: the paired-phone limit", phones(9, home), 12, 8, 11},
      {"phones proven from another address give this one nothing", phones(2, "127.0.0.9"), 5, 0, 3},
      {"a phone gone on to two other addresses is forgotten here",
       more(phones(2, home), {{"127.0.0.8", "phone-1"}, {"127.0.0.9", "phone-1"}}), 5, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table = PendingTable::make({.total = 12, .per_address = 3}, io.get_executor());
    for (const auto& proof : c.proofs) table->recognise(at(proof.address), proof.phone);
    std::vector<PendingPlace> crowd;
    auto churn = [&](std::size_t i) {
      if (auto place = table->admit(at("127.1.0." + std::to_string(i % 40 + 1)), io.get_executor()))
        crowd.push_back(std::move(*place));
      std::erase_if(crowd, [](const PendingPlace& p) { return p.evicted(); });
    };
    for (std::size_t i = 0; i < 6; ++i) churn(i);
    (void)table->take_report();

    std::vector<PendingPlace> own, shared;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < c.arriving; ++i) {
      auto place = table->admit(at(home), io.get_executor());
      if (!place)
        ++refused;
      else
        (place->reserved() ? own : shared).push_back(std::move(*place));
    }
    EXPECT_EQ(own.size(), c.own);
    EXPECT_EQ(own.size() + shared.size(), c.admitted);
    EXPECT_EQ(table->take_report().refused, refused);
    EXPECT_EQ(table->count_of(at(home)), c.admitted);

    // The crowd churns until it fills the table: the address's own places never give way.
    for (std::size_t i = 0; i < 500; ++i) churn(i);
    for (const auto& p : own) EXPECT_FALSE(p.evicted());
    EXPECT_EQ(table->size(), 12u);

    // A place given back is the address's again, taken from no one.
    if (own.empty()) continue;
    own.pop_back();
    (void)table->take_report();
    auto back = table->admit(at(home), io.get_executor());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->reserved());
    EXPECT_EQ(table->take_report().evicted, 0u);
  }
}

// Known addresses are few: a phone's key (which a captured first message would name from anywhere) keeps
// only its latest addresses, the table only the most recent in all, each for a while after its proof.
TEST(PendingKnown, AddressesAreBoundedPerPhoneInAllAndInTime) {
  using Clock = PendingTable::Clock;
  asio::io_context io;
  auto now = Clock::time_point{} + std::chrono::seconds(5);
  auto tick = [&] { now += std::chrono::seconds(1); };
  auto table = PendingTable::make(
      {.total = 6, .per_address = 3, .known_addresses = 3, .known_per_phone = 2, .known_for = std::chrono::hours(1)},
      io.get_executor(), {}, [&] { return now; });
  table->recognise(at("127.0.0.1"), "A");
  tick();
  table->recognise(at("127.0.0.2"), "A");
  tick();
  table->recognise(at("127.0.0.3"), "A");  // A's third address: its first gives way
  EXPECT_FALSE(table->known(at("127.0.0.1")));
  EXPECT_TRUE(table->known(at("127.0.0.2")));
  EXPECT_TRUE(table->known(at("127.0.0.3")));
  tick();
  table->recognise(at("127.0.0.2"), "A");  // proved again: now A's latest
  tick();
  table->recognise(at("127.0.1.1"), "B");
  tick();
  table->recognise(at("127.0.1.2"), "C");  // four in all: the least recent (A's 127.0.0.3) gives way
  EXPECT_FALSE(table->known(at("127.0.0.3")));
  EXPECT_TRUE(table->known(at("127.0.0.2")));
  EXPECT_TRUE(table->known(at("127.0.1.1")));
  EXPECT_TRUE(table->known(at("127.0.1.2")));

  now += std::chrono::hours(1) - std::chrono::seconds(1);
  EXPECT_TRUE(table->known(at("127.0.1.2")));
  EXPECT_FALSE(table->known(at("127.0.0.2"))) << "proved over an hour ago";
  auto place = table->admit(at("127.0.0.2"), io.get_executor());
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->reserved());
}

// An address stays known for a while after the latest proof of any of its phones, and keeps every phone's
// place for as long as it does.
TEST(PendingKnown, AnAddressKeepsItsPhonesWhileAnyOfThemProvesAgain) {
  using Clock = PendingTable::Clock;
  asio::io_context io;
  // The steady clock of a machine booted seconds ago, as the table would read it: a reading, not a mark for
  // "never", so the test also holds where the clock's zero is only moments back.
  const auto booted_seconds_ago = Clock::time_point{} + std::chrono::seconds(5);
  auto now = booted_seconds_ago;
  auto table = PendingTable::make({.total = 6, .per_address = 3, .known_for = std::chrono::hours(1)},
                                  io.get_executor(), {}, [&] { return now; });
  auto own_places = [&] {
    std::vector<PendingPlace> held;
    for (auto place = table->admit(at("127.0.0.1"), io.get_executor()); place && place->reserved();
         place = table->admit(at("127.0.0.1"), io.get_executor()))
      held.push_back(std::move(*place));
    return held.size();
  };
  table->recognise(at("127.0.0.1"), "A");
  now += std::chrono::minutes(40);
  table->recognise(at("127.0.0.1"), "B");
  now += std::chrono::minutes(40);
  EXPECT_EQ(own_places(), 2u) << "A's proof is older than the hour, B's is not";
  now += std::chrono::minutes(21);
  EXPECT_FALSE(table->known(at("127.0.0.1")));
  EXPECT_EQ(own_places(), 0u);
}

// The report is written on the table's executor at most once per interval, however many were turned away;
// the first refusal after a quiet spell (or ever) at once, whatever the clock reads: the steady clock starts
// near zero at boot and may have run for a year.
TEST(PendingReports, RefusalsAreReportedAsCountsNotOnePerConnection) {
  using Clock = PendingTable::Clock;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<Clock::duration> uptime;  // none: the machine's own clock
  };
  const std::vector<Case> cases = {
      {"the machine's own clock", std::nullopt},
      {"a clock that has just started", 1s},
      {"a clock that has run for a year", std::chrono::hours(24 * 365)},
  };
  const auto interval = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto now = Clock::time_point{} + c.uptime.value_or(Clock::duration::zero());
    PendingTable::Now clock;
    if (c.uptime) clock = [&now] { return now; };
    std::vector<PendingReport> lines;
    auto table = PendingTable::make({.total = 6, .per_address = 1, .report_interval = interval},
                                    io.get_executor(), [&](const PendingReport& r) { lines.push_back(r); }, clock);
    // Runs until the report line is written; the bound only keeps a fault from hanging the suite.
    auto wait_for_lines = [&](std::size_t n) {
      io.restart();
      while (lines.size() < n && io.run_one_for(std::chrono::seconds(60)) != 0) {
      }
    };

    auto held = table->admit(at("127.0.0.2"), io.get_executor());
    ASSERT_TRUE(held);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(table->admit(at("127.0.0.2"), io.get_executor()));
    wait_for_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].refused, 50u);
    EXPECT_EQ(lines[0].top_address, "127.0.0.2");

    // The rest wait for the interval.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(table->admit(at("127.0.0.2"), io.get_executor()));
    io.restart();
    io.poll();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(table->take_report().refused, 10u);
    if (!c.uptime) continue;

    // Once the interval has passed on the table's clock, the next refusal is reported at once.
    now += interval;
    EXPECT_FALSE(table->admit(at("127.0.0.2"), io.get_executor()));
    wait_for_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].refused, 1u);
  }
}

}  // namespace
}  // namespace quorva::network::bridge::transport
