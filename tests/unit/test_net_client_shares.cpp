// What one client may hold of what all clients share: clients counted as
// hosts (an IPv6 /64 as one), the body budget's per-client share and the
// host's reserve, and the minimum pace of a streamed body.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webkvd/net/address_slots.hpp"
#include "webkvd/net/body_budget.hpp"
#include "webkvd/net/body_rate.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/stats.hpp"

namespace {

using boost::asio::ip::make_address;
using net::detail::client_key;

TEST(ClientKey, IPv6CountsPerSlash64AndIPv4PerAddress) {
    struct row {
        const char* a;
        const char* b;
        bool same;
    };
    const row rows[] = {
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.20", "192.168.1.21", false},
        {"192.168.1.20", "::ffff:192.168.1.20", true},
        // Privacy addresses of one host: one /64.
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2:ffff:1:2:3", true},
        {"2001:db8:1:2::1", "2001:db8:1:2::", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"fd00:1:2:3::5", "fd00:1:2:3::6", true},
        // Every host of a link shares fe80::/64: a link-local address is its own.
        {"fe80::1", "fe80::2", false},
        {"fe80::1%1", "fe80::1%2", true},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& r : rows) {
        // The trace names both addresses, so a failing row shows its pair.
        SCOPED_TRACE(std::string(r.a) + " / " + r.b);
        EXPECT_EQ(client_key(make_address(r.a)) == client_key(make_address(r.b)), r.same);
    }
}

TEST(ClientKey, AddressesOfOneSlash64ShareTheirSlots) {
    constexpr std::size_t cap = 3;
    std::vector<net::detail::address_slot> held;
    // Each connection from a new privacy address of the same /64.
    for (const char* a : {"2001:db8::a:1", "2001:db8::b:2", "2001:db8::c:3"}) {
        // All three addresses lie in 2001:db8::/64, so each take counts against the same cap of
        // three.
        auto s = net::detail::take_address_slot(make_address(a), cap);
        ASSERT_TRUE(s.has_value()) << a;
        held.push_back(std::move(*s));
    }
    // Both addresses fall inside the full /64, so each is refused while three slots are held.
    EXPECT_FALSE(net::detail::take_address_slot(make_address("2001:db8::d:4"), cap).has_value());
    EXPECT_FALSE(net::detail::take_address_slot(make_address("2001:db8::ffff:ffff:ffff:ffff"), cap).has_value());
    // Another /64 is another client.
    EXPECT_TRUE(net::detail::take_address_slot(make_address("2001:db8:0:1::d:4"), cap).has_value());
    // Destroying the last held slot gives it back, so the same /64 may take one again.
    held.pop_back();
    EXPECT_TRUE(net::detail::take_address_slot(make_address("2001:db8::d:4"), cap).has_value());
}

// The busiest addresses the status page shows come from an order kept as
// slots move; after every take and release it must agree with the table.
TEST(ClientKey, BusiestAddressesFollowEverySlotTakenAndGivenBack) {
    constexpr std::size_t cap = 64;
    constexpr std::size_t shown = 5;
    constexpr std::size_t steps = 2000;
    const char* const addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                     "10.0.0.6", "10.0.0.7", "2001:db8::1", "2001:db8:0:1::1"};
    std::map<std::string, std::vector<net::detail::address_slot>> held;
    std::uint32_t seed = 12345;  // a fixed walk: the same steps on every run
    // A fixed linear congruential step that returns the upper bits of the seed through the comma
    // operator, so the walk is the same on every run.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    for (std::size_t step = 0; step < steps; ++step) {
        const char* a = addresses[next() % std::size(addresses)];
        auto& mine = held[a];
        // More takes than releases at first, then more releases, so counts climb and fall to zero.
        const bool take = mine.empty() || next() % 100 < (step < steps / 2 ? 60u : 35u);
        if (take) {
            // A refused take leaves mine as it was, so held still mirrors what the table counts.
            if (auto slot = net::detail::take_address_slot(make_address(a), cap)) mine.push_back(std::move(*slot));
        } else {
            // Erasing a random held slot destroys it, which must lower that address's count by
            // one.
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(next() % mine.size()));
        }
        std::vector<std::pair<std::size_t, boost::asio::ip::address>> want;
        for (const auto& [key, slots] : net::detail::slot_table()) want.emplace_back(slots, key);
        // The expected order puts the most slots first and breaks ties by the smaller address. It
        // is cut to the five shown and compared with busiest_addresses after every step.
        std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
            return x.first != y.first ? x.first > y.first : x.second < y.second;
        });
        want.resize(std::min(want.size(), shown));
        const auto got = net::stats::busiest_addresses(shown);
        ASSERT_EQ(got.size(), want.size()) << "step " << step;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].address, want[i].second.to_string()) << "step " << step << ", place " << i;
            ASSERT_EQ(got[i].slots, want[i].first) << "step " << step << ", place " << i;
        }
    }
    // Destroying every held slot empties the table, so no address is left to show.
    held.clear();
    EXPECT_TRUE(net::stats::busiest_addresses(shown).empty());
}

// Reservations that live for one test case and give everything back.
struct reservations {
    std::vector<std::unique_ptr<net::detail::body_reservation>> all;
    // A null client binds no key and stands for the host. Each reservation is kept whether or not
    // its growth was granted, so all of them are destroyed together when the struct goes.
    bool take(const char* client, bool host, std::size_t bytes) {
        auto r = std::make_unique<net::detail::body_reservation>();
        r->bind(client ? std::optional(client_key(make_address(client))) : std::nullopt, host);
        bool ok = r->grow_to(bytes);
        all.push_back(std::move(r));
        return ok;
    }
};

TEST(BodyShares, OneClientCannotTakeWhatOthersAndTheHostNeed) {
    constexpr std::size_t mib = 1024 * 1024;
    constexpr std::size_t largest = net::max_local_body_bytes;
    struct step {
        const char* client;  // null: the host
        std::size_t bytes;
        bool taken;
    };
    struct budget_case {
        const char* name;
        std::size_t budget;
        std::vector<step> steps;
    };
    // In the third case, three clients hold a largest body each and a fourth client is refused
    // even one byte, yet the host still gets a body. With a budget of two bodies, one client gets
    // a whole body, the next only half of one, and the host keeps the last half, a quarter of the
    // budget.
    const budget_case cases[] = {
        {"one client: one body of the largest size, not a second",
         64 * mib,
         {{"10.0.0.2", largest, true}, {"10.0.0.2", largest, false}, {"10.0.0.2", 1, false},
          {"10.0.0.3", largest, true}}},
        {"a /64 is one client",
         64 * mib,
         {{"2001:db8::1", largest, true}, {"2001:db8::2", 1, false}, {"2001:db8:0:1::2", 1, true}}},
        {"clients together leave the host its reserve",
         64 * mib,
         {{"10.0.0.2", largest, true}, {"10.0.0.3", largest, true}, {"10.0.0.4", largest, true},
          {"10.0.0.5", 1, false}, {nullptr, largest, true}, {nullptr, 1, false}}},
        {"the host may take every byte",
         64 * mib,
         {{nullptr, largest, true}, {nullptr, largest, true}, {nullptr, largest, true}, {nullptr, largest, true},
          {nullptr, 1, false}, {"10.0.0.2", 1, false}}},
        {"a budget under four bodies: a client still sends one; the host keeps a quarter",
         2 * largest,
         {{"10.0.0.2", largest, true}, {"10.0.0.3", largest / 2 + 1, false}, {"10.0.0.3", largest / 2, true},
          {nullptr, largest / 2, true}, {nullptr, 1, false}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The budget is a global setting: each case sets its own, and the default from limits{} is
        // restored after the loop.
        net::loop::settings().body_budget = tc.budget;
        {
            // The inner scope destroys every reservation before the check below. That check needs
            // the buffered total back at zero, whether a reservation was granted or refused.
            reservations rs;
            for (std::size_t i = 0; i < tc.steps.size(); ++i) {
                const step& s = tc.steps[i];
                // The host flag is set exactly when no client is given.
                EXPECT_EQ(rs.take(s.client, s.client == nullptr, s.bytes), s.taken) << "step " << i;
            }
        }
        EXPECT_EQ(net::loop::buffered_body_bytes(), 0u);
    }
    net::loop::settings().body_budget = net::loop::limits{}.body_budget;
}

TEST(BodyShares, AGrowingBodyStaysWithinItsClientsShare) {
    constexpr std::size_t piece = 1024 * 1024;
    net::loop::settings().body_budget = 64 * piece;
    {
        net::detail::body_reservation chunked;
        chunked.bind(client_key(make_address("10.0.0.9")), false);
        std::size_t grown = 0;
        while (chunked.grow_to(grown + piece)) grown += piece;
        EXPECT_EQ(grown, net::detail::client_share(64 * piece));
        // What it gives back is the client's again.
        chunked.release();
        // After release the client's full share is free again, so a fresh one-piece growth is
        // granted.
        EXPECT_TRUE(chunked.grow_to(piece));
    }
    EXPECT_EQ(net::loop::buffered_body_bytes(), 0u);
    net::loop::settings().body_budget = net::loop::limits{}.body_budget;
}

TEST(BodyRate, StreamedBodiesKeepTheirPace) {
    using clock = std::chrono::steady_clock;
    using std::chrono::seconds;
    constexpr std::size_t rate = 1024;
    constexpr seconds window{30};
    struct pace_case {
        const char* name;
        std::size_t rate;
        std::size_t bytes_per_tick;  // sent in each second
        int every;                   // ...in every this many seconds
        int seconds;                 // watched this long
        bool ended;
    };
    // With 1024 bytes per second over a 30 s window, one byte every 20 s or 1023 bytes per second
    // ends the body. A 10 KiB burst every 10 s averages exactly the minimum and lasts, and a rate
    // of 0 sets no floor at all.
    const pace_case cases[] = {
        {"at the minimum", rate, rate, 1, 120, false},
        {"a byte every 20 s", rate, 1, 20, 120, true},
        {"just under the minimum", rate, rate - 1, 1, 120, true},
        {"bursts that average enough", rate, 10 * rate, 10, 120, false},
        {"silent for a window", rate, 0, 1, 31, true},
        {"no floor", 0, 0, 1, 120, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A default time_point gives a fixed start, so the test steps through time without waiting
        // on the real clock.
        const clock::time_point t0{};
        net::detail::body_rate r;
        r.restart(t0);
        bool ended = false;
        // The loop stops at the first second judged too slow, so ended records whether any check
        // failed.
        for (int s = 1; s <= tc.seconds && !ended; ++s) {
            if (s % tc.every == 0) r.add(tc.bytes_per_tick);
            ended = r.too_slow(t0 + seconds(s), tc.rate, window);
        }
        EXPECT_EQ(ended, tc.ended);
    }
}

TEST(BodyRate, TimeNotReadingIsNotCounted) {
    using clock = std::chrono::steady_clock;
    using std::chrono::seconds;
    const clock::time_point t0{};
    net::detail::body_rate r;
    r.restart(t0);
    // Paused by flow control for a minute: the owner restarts the window
    // each tick, so the silence is not the client's.
    for (int s = 1; s <= 60; ++s) r.restart(t0 + seconds(s));
    // The last restart came at 60 s, so 61 s is one silent second. At 90 s a full 30 s window has
    // passed with no bytes, which the test expects to count as too slow.
    EXPECT_FALSE(r.too_slow(t0 + seconds(61), 1024, seconds(30)));
    EXPECT_TRUE(r.too_slow(t0 + seconds(90), 1024, seconds(30)));
}

}  // namespace
