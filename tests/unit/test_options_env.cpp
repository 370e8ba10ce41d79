// Connection limits taken from the environment at start-up.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "webkvd/main/env_limits.hpp"

namespace {

constexpr std::uint64_t no_descriptor_limit = std::numeric_limits<std::uint64_t>::max();

struct env_case {
    const char* head_timeout;
    const char* max_connections;
    unsigned want_timeout;
    std::size_t want_max;
};

TEST(env_limits, only_whole_positive_numbers_change_a_limit) {
    const net::loop::limits base{};
    const env_case cases[] = {
        {nullptr, nullptr, base.head_timeout_s, base.max_connections},
        {"5", "100", 5, 100},
        {"", "", base.head_timeout_s, base.max_connections},
        {"0", "0", base.head_timeout_s, base.max_connections},
        {"-3", "-1", base.head_timeout_s, base.max_connections},
        {"5s", "1e3", base.head_timeout_s, base.max_connections},
        {" 5", "+7", base.head_timeout_s, base.max_connections},
        {"99999999999999999999", "99999999999999999999999", base.head_timeout_s, base.max_connections},
        {"4294967296", "1", base.head_timeout_s, 1},
    };
    for (const auto& tc : cases) {
        net::loop::limits l{};
        env_limits_apply(l, {tc.head_timeout, tc.max_connections}, no_descriptor_limit);
        EXPECT_EQ(l.head_timeout_s, tc.want_timeout) << (tc.head_timeout ? tc.head_timeout : "(null)");
        EXPECT_EQ(l.max_connections, tc.want_max) << (tc.max_connections ? tc.max_connections : "(null)");
    }
}

TEST(env_limits, per_address_share_and_body_budget) {
    const net::loop::limits base{};
    struct budget_case {
        const char* max_per_address;
        const char* body_budget;
        std::size_t want_per_address;
        std::size_t want_budget;
    };
    const budget_case cases[] = {
        {nullptr, nullptr, base.max_per_address, base.body_budget},
        {"8", "1048576", 8, 1048576},
        {"0", "0", base.max_per_address, base.body_budget},
        {"-1", "64M", base.max_per_address, base.body_budget},
    };
    for (const auto& tc : cases) {
        net::loop::limits l{};
        env_limit_texts texts;
        texts.max_per_address = tc.max_per_address;
        texts.body_budget = tc.body_budget;
        env_limits_apply(l, texts, no_descriptor_limit);
        EXPECT_EQ(l.max_per_address, tc.want_per_address) << (tc.max_per_address ? tc.max_per_address : "(null)");
        EXPECT_EQ(l.body_budget, tc.want_budget) << (tc.body_budget ? tc.body_budget : "(null)");
    }
}

// Without a set maximum, every connection and what it may open fit within the
// descriptor limit; a set maximum is the operator's, whatever the limit.
TEST(env_limits, default_maximum_stays_within_the_descriptor_limit) {
    const net::loop::limits base{};
    struct fd_case {
        const char* max_connections;
        std::uint64_t descriptor_limit;
        std::size_t want_max;
    };
    const fd_case cases[] = {
        {nullptr, no_descriptor_limit, base.max_connections},
        {nullptr, 20000, base.max_connections},
        {nullptr, 1024, 496},
        {nullptr, 1025, 496},
        {nullptr, 64, 16},
        {nullptr, descriptors_reserved, 1},
        {nullptr, 0, 1},
        {"5000", 1024, 5000},
    };
    for (const auto& tc : cases) {
        net::loop::limits l{};
        env_limit_texts texts;
        texts.max_connections = tc.max_connections;
        env_limits_apply(l, texts, tc.descriptor_limit);
        EXPECT_EQ(l.max_connections, tc.want_max) << tc.descriptor_limit;
        if (!tc.max_connections && tc.descriptor_limit > descriptors_reserved) {
            EXPECT_LE(descriptors_reserved + l.max_connections * descriptors_per_connection, tc.descriptor_limit);
        }
    }
}

TEST(env_limits, upload_reserve_and_part_maximum) {
    const upload_limits base{};
    struct upload_case {
        const char* reserve;
        const char* part_max;
        std::uint64_t want_reserve;
        std::uint64_t want_max;
    };
    const upload_case cases[] = {
        {nullptr, nullptr, base.reserve, base.part_max},
        {"1048576", "100000", 1048576, 100000},
        {"0", "0", base.reserve, base.part_max},
        {"4M", "-5", base.reserve, base.part_max},
        {"18446744073709551615", "18446744073709551616", 18446744073709551615u, base.part_max},
    };
    for (const auto& tc : cases) {
        const upload_limits u = env_upload_limits(tc.reserve, tc.part_max);
        EXPECT_EQ(u.reserve, tc.want_reserve) << (tc.reserve ? tc.reserve : "(null)");
        EXPECT_EQ(u.part_max, tc.want_max) << (tc.part_max ? tc.part_max : "(null)");
    }
}

}  // namespace

namespace {

TEST(env_limits, minimum_body_rate_and_hsts_are_read_strictly) {
    struct strict_case {
        const char* rate;
        const char* hsts;
        const char* failure;  // the failure format, or null
        std::size_t want_rate;
        std::int64_t want_hsts;
    };
    const net::loop::limits base{};
    const strict_case cases[] = {
        {nullptr, nullptr, nullptr, base.min_body_rate, -1},
        {"", "", nullptr, base.min_body_rate, -1},
        {"0", "0", nullptr, 0, 0},
        {"4096", "31536000", nullptr, 4096, 31536000},
        {"316224000", "316224000", nullptr, 316224000, 316224000},
        {"1k", nullptr, min_body_rate_bad_format, base.min_body_rate, -1},
        {"-1", nullptr, min_body_rate_bad_format, base.min_body_rate, -1},
        {" 5", nullptr, min_body_rate_bad_format, base.min_body_rate, -1},
        {"99999999999999999999999", nullptr, min_body_rate_bad_format, base.min_body_rate, -1},
        {nullptr, "1y", hsts_bad_format, base.min_body_rate, -1},
        {nullptr, "-5", hsts_bad_format, base.min_body_rate, -1},
        {nullptr, "316224001", hsts_bad_format, base.min_body_rate, -1},
        {"10", "x", hsts_bad_format, base.min_body_rate, -1},  // nothing changes on a failure
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.rate ? tc.rate : "(unset)") + " / " + (tc.hsts ? tc.hsts : "(unset)"));
        net::loop::limits l{};
        std::string value;
        const char* failure = env_strict_limits_apply(l, tc.rate, tc.hsts, value);
        EXPECT_STREQ(failure, tc.failure);
        if (failure) {
            EXPECT_EQ(value, std::string_view(failure) == hsts_bad_format ? tc.hsts : tc.rate);
        }
        EXPECT_EQ(l.min_body_rate, tc.want_rate);
        EXPECT_EQ(l.hsts_max_age, tc.want_hsts);
    }
}

}  // namespace
