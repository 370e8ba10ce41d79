// Shares per client: which addresses count as one client, the counts per
// client, and the start rate's bucket over time.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "webkvd/api/client_share.hpp"
#include "webkvd/main/script_setup.hpp"

namespace {

TEST(ClientGroup, AddressesThatAreOneClient) {
    // Each row: two peer addresses, and whether they count as one client.
    struct row {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.20", "192.168.1.21", false},
        {"192.168.1.20", "::ffff:192.168.1.20", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        // One /64: a host's privacy addresses, in any spelling.
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:DB8:1:2:a:b:c:d", true},
        {"2001:db8:1:2::1", "2001:0db8:0001:0002:0000:0000:0000:0009", true},
        {"2001:db8:1:2::", "2001:db8:1:2::1", true},
        // Every host on a link shares fe80::/64: each address is a client,
        // as for the connection slots.
        {"fe80::1%eth0", "fe80::2%eth0", false},
        {"fe80::1%eth0", "fe80::1%eth1", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", false},
        {"::1", "127.0.0.1", false},
        // Not an address (never from a socket): only the same text.
        {"", "", true},
        {"x", "y", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(client_group(r.a) == client_group(r.b), r.same) << r.a << " / " << r.b;
}

TEST(ClientGroup, SharesOfATotal) {
    EXPECT_EQ(per_client_share(64), 16u);
    EXPECT_EQ(per_client_share(32), 8u);
    EXPECT_EQ(per_client_share(3), 1u);
    EXPECT_EQ(per_client_share(1), 1u);
    EXPECT_EQ(per_client_share(0), 1u);
}

TEST(ShareCounter, CountsAndForgetsEmptyGroups) {
    share_counter c;
    c.take("a");
    c.take("a");
    c.take("b");
    EXPECT_EQ(c.held("a"), 2u);
    EXPECT_EQ(c.held("b"), 1u);
    EXPECT_EQ(c.held("c"), 0u);
    c.give("a");
    c.give("b");
    c.give("c");  // holds nothing: no effect
    EXPECT_EQ(c.held("a"), 1u);
    EXPECT_EQ(c.groups(), 1u);
    c.give("a");
    EXPECT_EQ(c.groups(), 0u);
}

TEST(StartRate, BucketOverTime) {
    start_rate r(4);
    const long long t0 = 1'000'000;
    // A second's worth at once, then nothing until it fills again.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.try_take("a", t0)) << i;
    EXPECT_FALSE(r.try_take("a", t0));
    EXPECT_FALSE(r.try_take("a", t0 + 249));
    EXPECT_TRUE(r.try_take("a", t0 + 250));
    EXPECT_FALSE(r.try_take("a", t0 + 250));
    // Another client has its own bucket.
    EXPECT_TRUE(r.try_take("b", t0 + 250));
    // A start given back can be taken again; never beyond a full bucket.
    r.give_back("a", t0 + 250);
    EXPECT_TRUE(r.try_take("a", t0 + 250));
    EXPECT_FALSE(r.try_take("a", t0 + 250));
    // A long pause fills the bucket, not more.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.try_take("a", t0 + 100'000)) << i;
    EXPECT_FALSE(r.try_take("a", t0 + 100'000));
    // A clock that steps back takes nothing away and adds nothing.
    EXPECT_FALSE(r.try_take("a", t0));
}

TEST(StartRate, FullBucketsAreDropped) {
    start_rate r(10);
    const long long t0 = 5'000'000;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(r.try_take(std::to_string(i), t0));
    EXPECT_EQ(r.groups(), 1000u);
    // Once a second has passed they are all full again: a new client's
    // start lets them go.
    EXPECT_TRUE(r.try_take("new", t0 + 1000));
    EXPECT_EQ(r.groups(), 1u);
}

TEST(ScriptSettings, Values) {
    struct row {
        const char* rate;
        const char* per_address;
        const char* failure;  // null: usable
        unsigned want_rate, want_share;
        const char* names;    // what the failure line is given
    } rows[] = {
        {nullptr, nullptr, nullptr, 0, 0, ""},
        {"", "", nullptr, 0, 0, ""},
        {"1", "1", nullptr, 1, 1, ""},
        {"25", "4", nullptr, 25, 4, ""},
        {"1000000", "1000000", nullptr, 1000000, 1000000, ""},
        {"0", nullptr, script_bad_rate_format, 0, 0, "0"},
        {"1000001", nullptr, script_bad_rate_format, 0, 0, "1000001"},
        {"-3", nullptr, script_bad_rate_format, 0, 0, "-3"},
        {"+3", nullptr, script_bad_rate_format, 0, 0, "+3"},
        {" 3", nullptr, script_bad_rate_format, 0, 0, " 3"},
        {"3 ", nullptr, script_bad_rate_format, 0, 0, "3 "},
        {"3/s", nullptr, script_bad_rate_format, 0, 0, "3/s"},
        {"0x10", nullptr, script_bad_rate_format, 0, 0, "0x10"},
        {"18446744073709551617", nullptr, script_bad_rate_format, 0, 0, "18446744073709551617"},
        {"5", "0", script_bad_share_format, 5, 0, "0"},
        {"5", "a quarter", script_bad_share_format, 5, 0, "a quarter"},
        {"5", "2.5", script_bad_share_format, 5, 0, "2.5"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.rate ? r.rate : "(unset)") << " / "
                                        << (r.per_address ? r.per_address : "(unset)"));
        // Read as the server reads them: through the registry.
        const char* values[] = {r.rate, r.per_address};
        env_record env;
        env_failure why;
        const bool usable = env_read(
            [](const char* name, const void* ctx) -> const char* {
                const auto* v = static_cast<const char* const*>(ctx);
                if (std::string_view(name) == script_rate_env) return v[0];
                return std::string_view(name) == scripts_per_address_env ? v[1] : nullptr;
            },
            values, env, why);
        EXPECT_EQ(usable, r.failure == nullptr);
        if (r.failure != nullptr) {
            EXPECT_EQ(why.line, failure_line(r.failure, r.names));
            continue;
        }
        const script_settings s = script_settings_of(env);
        EXPECT_EQ(s.rate, r.want_rate);
        EXPECT_EQ(s.per_address, r.want_share);
    }
}

}  // namespace
