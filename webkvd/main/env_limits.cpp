#include "webkvd/main/env_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

// A whole positive decimal number that fits max, or 0.
unsigned long long positive_number(const char* text, unsigned long long max) {
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return 0;
    return v;
}

// Connections that descriptor_limit leaves room for, at least one.
std::uint64_t connections_within(std::uint64_t descriptor_limit) {
    if (descriptor_limit <= descriptors_reserved) return 1;
    return std::max<std::uint64_t>(1, (descriptor_limit - descriptors_reserved) / descriptors_per_connection);
}

}  // namespace

void env_limits_apply(net::loop::limits& l, const env_limit_texts& texts, std::uint64_t descriptor_limit) {
    constexpr auto size_max = std::numeric_limits<std::size_t>::max();
    if (auto v = positive_number(texts.head_timeout, std::numeric_limits<unsigned>::max()); v > 0)
        l.head_timeout_s = static_cast<unsigned>(v);
    if (auto v = positive_number(texts.max_connections, size_max); v > 0)
        l.max_connections = static_cast<std::size_t>(v);
    else
        l.max_connections = static_cast<std::size_t>(
            std::min<std::uint64_t>(l.max_connections, connections_within(descriptor_limit)));
    if (auto v = positive_number(texts.max_per_address, size_max); v > 0)
        l.max_per_address = static_cast<std::size_t>(v);
    if (auto v = positive_number(texts.body_budget, size_max); v > 0) l.body_budget = static_cast<std::size_t>(v);
}

namespace {

// A whole decimal number up to max (0 included).
bool whole_number(const char* text, unsigned long long max, unsigned long long& out) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool is_set(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

const char* env_strict_limits_apply(net::loop::limits& l, const char* min_body_rate, const char* hsts,
                                    std::string& value) {
    unsigned long long rate = l.min_body_rate;
    unsigned long long max_age = 0;
    if (is_set(min_body_rate) && !whole_number(min_body_rate, std::numeric_limits<std::size_t>::max(), rate)) {
        value = min_body_rate;
        return min_body_rate_bad_format;
    }
    if (is_set(hsts) && !whole_number(hsts, max_hsts_seconds, max_age)) {
        value = hsts;
        return hsts_bad_format;
    }
    l.min_body_rate = static_cast<std::size_t>(rate);
    if (is_set(hsts)) l.hsts_max_age = static_cast<std::int64_t>(max_age);
    return nullptr;
}

const char* env_strict_limits_from_environment(std::string& value) {
    return env_strict_limits_apply(net::loop::settings(), std::getenv(min_body_rate_env), std::getenv(hsts_env),
                                   value);
}

upload_limits env_upload_limits(const char* reserve, const char* part_max) {
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    upload_limits u;
    if (auto v = positive_number(reserve, u64_max); v > 0) u.reserve = v;
    if (auto v = positive_number(part_max, u64_max); v > 0) u.part_max = v;
    return u;
}

upload_limits env_upload_limits_from_environment() {
    return env_upload_limits(std::getenv(upload_reserve_env), std::getenv(upload_max_env));
}

void env_limits_from_environment() {
    rlimit nofile{};
    std::uint64_t descriptor_limit = std::numeric_limits<std::uint64_t>::max();
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) descriptor_limit = nofile.rlim_cur;
    const env_limit_texts texts{std::getenv(head_timeout_env), std::getenv(max_connections_env),
                                std::getenv(max_per_address_env), std::getenv(body_budget_env)};
    env_limits_apply(net::loop::settings(), texts, descriptor_limit);
}
