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

#include "store/conn.hpp"
#include "webkvd/api/api.hpp"
#include "webkvd/auth/check.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/cgi/settings.hpp"
#include "webkvd/events/events.hpp"
#include "webkvd/main/config.hpp"
#include "webkvd/main/env_limits.hpp"
#include "webkvd/main/registry.hpp"

namespace {

// With the largest 64-bit value as the descriptor limit, the default connection maximum is never
// lowered, as the first fd_case shows.
constexpr std::uint64_t no_descriptor_limit = std::numeric_limits<std::uint64_t>::max();

using env_pairs = std::vector<std::pair<std::string, std::string>>;

// The first pair matching the name wins; an absent name gives nullptr (unset), unlike a pair whose
// value is empty.
const char* lookup_in(const char* name, const void* context) {
    for (const auto& [k, v] : *static_cast<const env_pairs*>(context))
        if (k == name) return v.c_str();
    return nullptr;
}

// Reads pairs as the environment; true when every value was taken.
bool read_env(const env_pairs& pairs, env_record& env, env_failure& why) {
    return env_read(lookup_in, &pairs, env, why);
}

// Fails the current test with the refusal line if any value was refused, and returns the record
// either way.
env_record read_ok(const env_pairs& pairs) {
    env_record env;
    env_failure why;
    EXPECT_TRUE(read_env(pairs, env, why)) << why.line;
    return env;
}

// The failure line must name the variable and the value it refused.
void expect_refused(const env_pairs& pairs, const char* name, const std::string& value) {
    // Takes WEBKVD_HSTS=316224001 as an example: the line must start with WEBKVD_HSTS, contain
    // 316224001 somewhere, end in a newline, and come with a cause.
    env_record env;
    env_failure why;
    EXPECT_FALSE(read_env(pairs, env, why));
    EXPECT_TRUE(why.refused());
    EXPECT_EQ(why.line.rfind(name, 0), 0u) << why.line;
    EXPECT_NE(why.line.find(value), std::string::npos) << why.line;
    EXPECT_EQ(why.line.back(), '\n');
    EXPECT_NE(why.cause, nullptr);
}

bool is_variable(const setting_entry& e) { return e.source == setting_source::environment; }

// An unknown name records a failure and returns setting::status, so the test can go on and report
// the rest.
setting setting_named(std::string_view name) {
    for (const setting_entry& e : setting_table())
        if (is_variable(e) && name == e.name) return e.id;
    ADD_FAILURE() << name;
    return setting::status;
}

// Every number variable refuses what is not a whole number in its range,
// naming itself and the value; an empty value leaves its default.
TEST(env_registry, a_bad_number_stops_start_up_and_names_the_variable) {
    // These are refused whatever the range: signs, blanks, hex, exponents, units, fractions, and
    // values that do not fit in 64 bits (18446744073709551616 is 2 to the 64th).
    const char* never_numbers[] = {"abc", "-1", "+1", " 1", "1 ", "0x10", "1e3", "5s", "2.5",
                                   "99999999999999999999999", "18446744073709551616"};
    for (const setting_entry& e : setting_table()) {
        if (!is_variable(e) || e.type != setting_type::number) continue;
        std::vector<std::string> bad(std::begin(never_numbers), std::end(never_numbers));
        // min - 1 is added only above zero and max + 1 only below the 64-bit maximum, so neither
        // wraps around. A range of 1 to 1000000 adds "0" and "1000001".
        if (e.min > 0) bad.push_back(std::to_string(e.min - 1));
        if (e.max < std::numeric_limits<std::uint64_t>::max()) bad.push_back(std::to_string(e.max + 1));
        for (const std::string& value : bad) {
            SCOPED_TRACE(std::string(e.name) + "=" + value);
            expect_refused({{e.name, value}}, e.name, value);
        }
        for (const std::string& value : {std::to_string(e.min), std::to_string(e.max)}) {
            SCOPED_TRACE(std::string(e.name) + "=" + value);
            const env_record env = read_ok({{e.name, value}});
            // The fallback 7 proves the bound was read rather than defaulted.
            EXPECT_EQ(env.number_or(e.id, 7), std::stoull(value));
        }
        // An empty value is accepted and reads as unset, so the module's default applies.
        const env_record env = read_ok({{e.name, ""}});
        EXPECT_FALSE(env.has_number(e.id)) << e.name;
    }
}

// Every text variable takes its longest value and refuses one more
// character, naming itself, the longest and the length given.
TEST(env_registry, an_over_long_text_stops_start_up_and_names_the_variable) {
    for (const setting_entry& e : setting_table()) {
        if (!is_variable(e) || e.type != setting_type::text) continue;
        SCOPED_TRACE(e.name);
        // Every text variable must have a positive maximum no greater than max_path_text.
        ASSERT_GT(e.max, 0u);
        ASSERT_LE(e.max, max_path_text);
        const std::string too_long(static_cast<std::size_t>(e.max) + 1, '/');
        env_record env;
        env_failure why;
        EXPECT_FALSE(read_env({{e.name, too_long}}, env, why));
        // The refusal line is matched exactly; with a maximum of 127 it says "takes at most 127
        // characters, got 128".
        EXPECT_EQ(why.line, std::string(e.name) + " takes at most " + std::to_string(e.max) + " characters, got " +
                                std::to_string(e.max + 1) + "\n");
        EXPECT_NE(why.cause, nullptr);
    }
    // The longest socket path the system can connect to is taken whole.
    const std::string longest(setting_entry_of(env_var::larkd_socket).max, 's');
    // The LARKD_SOCKET value at its full maximum length is read back unchanged.
    EXPECT_EQ(read_ok({{"LARKD_SOCKET", longest}}).text_or(env_var::larkd_socket, ""), longest);
}

// The texts with a form of their own are judged as the environment is
// read, not later by the module that uses them.
TEST(env_registry, a_bad_text_stops_start_up_and_names_the_variable) {
    struct text_case {
        const char* name;
        const char* value;
        bool usable;
    };
    // WEBKVD_STATUS takes only lower-case on or off, or empty. WEBKVD_AUTH_URL must begin with '/'
    // and may not hold blanks, CR/LF or bytes above 0x7F. WEBKVD_AUTH_PROTECT takes
    // comma-separated '/' prefixes or the lower-case word cgi; blanks around items are allowed,
    // but empty items are not. WEBKVD_FRAME_ANCESTORS takes only http or https origins, and a ';'
    // is refused.
    const text_case cases[] = {
        {"WEBKVD_STATUS", "on", true},
        {"WEBKVD_STATUS", "off", true},
        {"WEBKVD_STATUS", "", true},
        {"WEBKVD_STATUS", "OFF", false},
        {"WEBKVD_STATUS", "no", false},
        {"WEBKVD_STATUS", " on", false},
        {"WEBKVD_AUTH_URL", "/check", true},
        {"WEBKVD_AUTH_URL", "check", false},
        {"WEBKVD_AUTH_URL", "/check HTTP/1.0", false},
        {"WEBKVD_AUTH_URL", "/check\r\nX: y", false},
        {"WEBKVD_AUTH_URL", "/caf\xc3\xa9", false},
        {"WEBKVD_AUTH_PROTECT", "/_api/, cgi", true},
        {"WEBKVD_AUTH_PROTECT", "/_api/,api", false},
        {"WEBKVD_AUTH_PROTECT", " , ", false},
        {"WEBKVD_AUTH_PROTECT", "CGI", false},
        {"WEBKVD_FRAME_ANCESTORS", "https://portal.example, http://10.0.0.1:8080/", true},
        {"WEBKVD_FRAME_ANCESTORS", "ftp://portal.example", false},
        {"WEBKVD_FRAME_ANCESTORS", "portal.example", false},
        {"WEBKVD_FRAME_ANCESTORS", "https://a.example;script-src *", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + "=" + tc.value);
        // A usable value must come back byte for byte as given.
        if (tc.usable)
            EXPECT_STREQ(read_ok({{tc.name, tc.value}}).text(setting_named(tc.name)), tc.value);
        else
            expect_refused({{tc.name, tc.value}}, tc.name, tc.value);
    }
}

TEST(env_registry, texts_are_kept_as_given_and_unset_is_told_apart) {
    // Texts are kept as given, surrounding blanks included. text() gives "" for a variable set
    // empty and nullptr for an unset one. text_or treats an empty value like an unset one and
    // returns the fallback.
    const env_record env = read_ok({{"WEBKVD_AUTH_PROTECT", ""}, {"WEBKVD_FRAME_ANCESTORS", " https://a.example "}});
    EXPECT_STREQ(env.text(env_var::auth_protect), "");
    EXPECT_STREQ(env.text(env_var::frame_ancestors), " https://a.example ");
    EXPECT_EQ(env.text(env_var::auth_url), nullptr);
    EXPECT_EQ(env.text_or(env_var::auth_protect, "fallback"), "fallback");
}

// The help has one entry per setting, in table order, options first.
TEST(env_registry, help_lists_every_setting_once_in_table_order) {
    for (setting_source source : {setting_source::option, setting_source::environment}) {
        std::string help = "\n";
        // The leading newline lets the first entry's "\n  " head match like every later one.
        help += settings_help_text(source, 27);
        std::size_t at = 0;
        for (const setting_entry& e : setting_table()) {
            if (e.source != source) continue;
            // A variable's head is "\n  NAME "; an option's is "\n  -x", or "\n      --name" when
            // it has no short name. found must not go backwards, which checks the order, and a
            // second search from found + 1 must fail, which checks that the entry appears once.
            std::string head = "\n  ";
            if (e.source == setting_source::environment) {
                head.append(e.name).push_back(' ');
            } else if (e.short_name != '\0') {
                head.push_back('-');
                head.push_back(e.short_name);
            } else {
                head.append("    --").append(e.name);
            }
            const std::size_t found = help.find(head);
            ASSERT_NE(found, std::string::npos) << head;
            EXPECT_GE(found, at) << head;
            at = found;
            EXPECT_EQ(help.find(head, found + 1), std::string::npos) << head;
        }
    }
}

// What help gives as a variable's default is what the module does without
// it: each default of the table against the module's own value.
TEST(env_registry, help_defaults_are_the_modules_defaults) {
    // Whole mebibytes print as "N MiB", anything else as plain bytes; 1048576 gives "1 MiB" and
    // 1000 gives "1000", matching the table's text.
    const auto mib = [](std::uint64_t bytes) {
        constexpr std::uint64_t one_mib = 1024 * 1024;
        return bytes % one_mib == 0 ? std::to_string(bytes / one_mib) + " MiB" : std::to_string(bytes);
    };
    // A value-initialized limits holds the network module's own defaults.
    const net::loop::limits net_defaults{};
    struct default_case {
        env_var var;
        std::string module_default;
    };
    const default_case cases[] = {
        {env_var::larkd_socket, store_default_socket},
        {env_var::scripts_dir, default_scripts_dir},
        {env_var::upload_dir, default_upload_dir},
        {env_var::head_timeout, std::to_string(net_defaults.head_timeout_s)},
        {env_var::body_budget, mib(net_defaults.body_budget)},
        {env_var::min_body_rate, std::to_string(net_defaults.min_body_rate)},
        {env_var::tunnel_idle, std::to_string(net_defaults.tunnel_idle_s)},
        {env_var::upload_reserve, mib(upload_limits{}.reserve)},
        {env_var::cgi_timeout, std::to_string(cgi::default_time_limit_s)},
        {env_var::max_scripts, std::to_string(default_max_scripts)},
        {env_var::script_rate, std::to_string(default_script_rate)},
        {env_var::events_interval, std::to_string(default_events_interval_ms)},
        {env_var::events_max, std::to_string(default_events_max)},
        {env_var::events_backlog, std::to_string(default_events_backlog)},
        {env_var::auth_cache, std::to_string(auth::config{}.cache_seconds)},
        {env_var::result_dir, jobs::default_result_dir},
        {env_var::result_max, std::to_string(jobs::default_result_max)},
        {env_var::result_bytes, mib(jobs::default_result_bytes)},
    };
    for (const auto& tc : cases) {
        const setting_entry& e = setting_entry_of(tc.var);
        // Every variable listed here must have a default text in the table.
        ASSERT_NE(e.default_text, nullptr) << e.name;
        EXPECT_EQ(e.default_text, tc.module_default) << e.name;
    }
    // Every default the table gives is compared above, but the protected
    // set's, which is the routes' own policy rather than one value.
    for (const setting_entry& e : setting_table()) {
        // The reverse check: any variable with a default, except auth_protect, must appear in
        // cases, so a new default cannot go uncompared.
        if (!is_variable(e) || e.default_text == nullptr || e.id == env_var::auth_protect) continue;
        bool compared = false;
        for (const auto& tc : cases) compared = compared || tc.var == e.id;
        EXPECT_TRUE(compared) << e.name;
    }
}

TEST(env_limits, set_values_change_the_connection_limits) {
    const net::loop::limits base{};
    net::loop::limits l{};
    // An empty environment leaves every connection limit at its default.
    env_limits_apply(l, read_ok({}), no_descriptor_limit);
    EXPECT_EQ(l.head_timeout_s, base.head_timeout_s);
    EXPECT_EQ(l.max_connections, base.max_connections);
    EXPECT_EQ(l.max_per_address, base.max_per_address);
    EXPECT_EQ(l.body_budget, base.body_budget);
    EXPECT_EQ(l.min_body_rate, base.min_body_rate);
    EXPECT_EQ(l.hsts_max_age, base.hsts_max_age);

    // Each set variable replaces its field, and a minimum body rate of 0 is accepted.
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
    // A large descriptor limit keeps the default maximum. For a small one the maximum is cut and
    // rounds down, so 1024 and 1025 both give 496. It never falls below 1, even at a limit of
    // zero. A maximum set explicitly is kept above the descriptor limit.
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
        // The fit check is made only for a computed maximum above the reserve; at or below it, the
        // floor of 1 cannot fit.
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
    // Unset and empty both keep the defaults; the largest 64-bit reserve and a part maximum of 1
    // are taken as given.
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
        // "(null)" marks a case where the variable was left unset.
        EXPECT_EQ(u.reserve, tc.want_reserve) << (tc.reserve ? tc.reserve : "(null)");
        EXPECT_EQ(u.part_max, tc.want_max) << (tc.part_max ? tc.part_max : "(null)");
    }
}

// The failure lines that existed before the registry keep their texts.
TEST(env_registry, earlier_failure_lines_are_kept) {
    struct line_case {
        const char* name;
        const char* value;
        const char* line;
    };
    // The older texts differ in form: some quote the value and some do not, and these are matched
    // exactly.
    const line_case cases[] = {
        {"WEBKVD_MIN_BODY_RATE", "1k", "WEBKVD_MIN_BODY_RATE must be a number of bytes per second (0: no minimum): 1k\n"},
        {"WEBKVD_HSTS", "316224001", "WEBKVD_HSTS must be a number of seconds up to 316224000: 316224001\n"},
        {"WEBKVD_AUTH_CACHE", "soon", "WEBKVD_AUTH_CACHE must be a number of seconds up to 86400: soon\n"},
        {"WEBKVD_SCRIPT_RATE", "0",
         "WEBKVD_SCRIPT_RATE must be a whole number of script starts per second, from 1 to 1000000: '0'\n"},
        {"WEBKVD_SCRIPTS_PER_ADDRESS", "quarter",
         "WEBKVD_SCRIPTS_PER_ADDRESS must be a whole number of scripts, from 1 to 1000000: 'quarter'\n"},
        {"WEBKVD_STATUS", "maybe", "WEBKVD_STATUS must be on or off: 'maybe'\n"},
        {"WEBKVD_AUTH_URL", "login", "WEBKVD_AUTH_URL must be a path beginning with '/', without blanks: login\n"},
    };
    for (const auto& tc : cases) {
        env_record env;
        env_failure why;
        EXPECT_FALSE(read_env({{tc.name, tc.value}}, env, why)) << tc.name;
        EXPECT_EQ(why.line, tc.line) << tc.name;
    }
    // The first refused variable in table order is the one reported.
    env_record env;
    env_failure why;
    // Both values are refused. MIN_BODY_RATE is reported because it comes first in table order,
    // not because of the pairs' order.
    EXPECT_FALSE(read_env({{"WEBKVD_HSTS", "x"}, {"WEBKVD_MIN_BODY_RATE", "y"}}, env, why));
    EXPECT_EQ(why.line.rfind("WEBKVD_MIN_BODY_RATE ", 0), 0u) << why.line;
}

}  // namespace
