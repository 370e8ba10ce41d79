// The environment at start-up: the registry's reading and judging of every
// variable, and the limits applied from what it read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webkvd/main/env_limits.hpp"
#include "webkvd/main/registry.hpp"

namespace {

constexpr std::uint64_t no_descriptor_limit = std::numeric_limits<std::uint64_t>::max();

using env_pairs = std::vector<std::pair<std::string, std::string>>;

const char* lookup_in(const char* name, const void* context) {
    for (const auto& [k, v] : *static_cast<const env_pairs*>(context))
        if (k == name) return v.c_str();
    return nullptr;
}

// Reads pairs as the environment; true when every value was taken.
bool read_env(const env_pairs& pairs, env_record& env, env_failure& why) {
    return env_read(lookup_in, &pairs, env, why);
}

env_record read_ok(const env_pairs& pairs) {
    env_record env;
    env_failure why;
    EXPECT_TRUE(read_env(pairs, env, why)) << (why.format ? why.format : "");
    return env;
}

// Every number variable refuses what is not a whole number in its range,
// naming itself and the value; an empty value leaves its default.
TEST(env_registry, a_bad_number_stops_start_up_and_names_the_variable) {
    const char* never_numbers[] = {"abc", "-1", "+1", " 1", "1 ", "0x10", "1e3", "5s", "2.5",
                                   "99999999999999999999999", "18446744073709551616"};
    for (const env_entry& e : env_table()) {
        if (e.type != env_type::number) continue;
        std::vector<std::string> bad(std::begin(never_numbers), std::end(never_numbers));
        if (e.min > 0) bad.push_back(std::to_string(e.min - 1));
        if (e.max < std::numeric_limits<std::uint64_t>::max()) bad.push_back(std::to_string(e.max + 1));
        for (const std::string& value : bad) {
            SCOPED_TRACE(std::string(e.name) + "=" + value);
            env_record env;
            env_failure why;
            EXPECT_FALSE(read_env({{e.name, value}}, env, why));
            ASSERT_NE(why.format, nullptr);
            EXPECT_NE(std::strstr(why.format, e.name), nullptr);
            EXPECT_EQ(why.value, value);
            EXPECT_NE(why.cause, nullptr);
        }
        for (const std::string& value : {std::to_string(e.min), std::to_string(e.max)}) {
            SCOPED_TRACE(std::string(e.name) + "=" + value);
            const env_record env = read_ok({{e.name, value}});
            EXPECT_EQ(env.number_or(e.var, 7), std::stoull(value));
        }
        const env_record env = read_ok({{e.name, ""}});
        EXPECT_FALSE(env.has_number(e.var)) << e.name;
    }
}

TEST(env_registry, texts_are_kept_as_given_and_unset_is_told_apart) {
    const env_record env = read_ok({{"WEBKVD_AUTH_PROTECT", ""}, {"WEBKVD_FRAME_ANCESTORS", " https://a.example "}});
    EXPECT_STREQ(env.text(env_var::auth_protect), "");
    EXPECT_STREQ(env.text(env_var::frame_ancestors), " https://a.example ");
    EXPECT_EQ(env.text(env_var::auth_url), nullptr);
    EXPECT_EQ(env.text_or(env_var::auth_protect, "fallback"), "fallback");
}

TEST(env_registry, help_lists_every_variable_once_in_table_order) {
    const std::string help = env_help_text(27);
    std::size_t at = 0;
    for (const env_entry& e : env_table()) {
        const std::string head = std::string("\n  ") + e.name + " ";
        const std::size_t found = ("\n" + help).find(head);
        ASSERT_NE(found, std::string::npos) << e.name;
        EXPECT_GE(found, at) << e.name;
        at = found;
        EXPECT_EQ(("\n" + help).find(head, found + 1), std::string::npos) << e.name;
    }
}

TEST(env_limits, set_values_change_the_connection_limits) {
    const net::loop::limits base{};
    net::loop::limits l{};
    env_limits_apply(l, read_ok({}), no_descriptor_limit);
    EXPECT_EQ(l.head_timeout_s, base.head_timeout_s);
    EXPECT_EQ(l.max_connections, base.max_connections);
    EXPECT_EQ(l.max_per_address, base.max_per_address);
    EXPECT_EQ(l.body_budget, base.body_budget);
    EXPECT_EQ(l.min_body_rate, base.min_body_rate);
    EXPECT_EQ(l.hsts_max_age, base.hsts_max_age);

    env_limits_apply(l,
                     read_ok({{"WEBKVD_HEAD_TIMEOUT", "5"},
                              {"WEBKVD_MAX_CONNECTIONS", "100"},
                              {"WEBKVD_MAX_PER_ADDRESS", "8"},
                              {"WEBKVD_BODY_BUDGET", "1048576"},
                              {"WEBKVD_MIN_BODY_RATE", "0"},
                              {"WEBKVD_HSTS", "31536000"}}),
                     no_descriptor_limit);
    EXPECT_EQ(l.head_timeout_s, 5u);
    EXPECT_EQ(l.max_connections, 100u);
    EXPECT_EQ(l.max_per_address, 8u);
    EXPECT_EQ(l.body_budget, 1048576u);
    EXPECT_EQ(l.min_body_rate, 0u);
    EXPECT_EQ(l.hsts_max_age, 31536000);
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
        env_pairs pairs;
        if (tc.max_connections) pairs.emplace_back("WEBKVD_MAX_CONNECTIONS", tc.max_connections);
        env_limits_apply(l, read_ok(pairs), tc.descriptor_limit);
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
        {"", "", base.reserve, base.part_max},
        {"1048576", "100000", 1048576, 100000},
        {"18446744073709551615", "1", 18446744073709551615u, 1},
    };
    for (const auto& tc : cases) {
        env_pairs pairs;
        if (tc.reserve) pairs.emplace_back("WEBKVD_UPLOAD_RESERVE", tc.reserve);
        if (tc.part_max) pairs.emplace_back("WEBKVD_UPLOAD_MAX", tc.part_max);
        const upload_limits u = env_upload_limits(read_ok(pairs));
        EXPECT_EQ(u.reserve, tc.want_reserve) << (tc.reserve ? tc.reserve : "(null)");
        EXPECT_EQ(u.part_max, tc.want_max) << (tc.part_max ? tc.part_max : "(null)");
    }
}

// The failure lines that existed before the registry keep their texts.
TEST(env_registry, earlier_failure_lines_are_kept) {
    struct line_case {
        const char* name;
        const char* value;
        const char* format;
    };
    const line_case cases[] = {
        {"WEBKVD_MIN_BODY_RATE", "1k", min_body_rate_bad_format},
        {"WEBKVD_HSTS", "316224001", hsts_bad_format},
        {"WEBKVD_AUTH_CACHE", "soon", auth_bad_cache_format},
        {"WEBKVD_SCRIPT_RATE", "0", script_bad_rate_format},
        {"WEBKVD_SCRIPTS_PER_ADDRESS", "quarter", script_bad_share_format},
    };
    for (const auto& tc : cases) {
        env_record env;
        env_failure why;
        EXPECT_FALSE(read_env({{tc.name, tc.value}}, env, why)) << tc.name;
        EXPECT_STREQ(why.format, tc.format) << tc.name;
    }
    // The first refused variable in table order is the one reported.
    env_record env;
    env_failure why;
    EXPECT_FALSE(read_env({{"WEBKVD_HSTS", "x"}, {"WEBKVD_MIN_BODY_RATE", "y"}}, env, why));
    EXPECT_STREQ(why.format, min_body_rate_bad_format);
}

}  // namespace
