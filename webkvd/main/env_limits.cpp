/*
 * Turns the judged environment record into the connection layer's limits and the upload limits. A
 * value set in the record replaces the default that the value-initialised limits or upload_limits
 * already hold, and an unset one keeps that default. env_connection_limits reads the process's
 * open-file limit first and hands it to env_limits_apply. That limit lowers the connection maximum
 * only when WEBKVD_MAX_CONNECTIONS is not set.
 */
#include "webkvd/main/env_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace {

// Connections that descriptor_limit leaves room for, at least one.
std::uint64_t connections_within(std::uint64_t descriptor_limit) {
    // At or below the reserve the formula would give zero or wrap around, so one connection is
    // still allowed.
    if (descriptor_limit <= descriptors_reserved) return 1;
    // Example: a descriptor limit of 1024 leaves (1024 - 32) / 2 = 496 connections.
    return std::max<std::uint64_t>(1, (descriptor_limit - descriptors_reserved) / descriptors_per_connection);
}

}  // namespace

void env_limits_apply(net::loop::limits& l, const env_record& env, std::uint64_t descriptor_limit) {
    l.head_timeout_s = static_cast<unsigned>(env.number_or(env_var::head_timeout, l.head_timeout_s));
    // A maximum given in the environment is taken as it stands, even above what the descriptors
    // allow. Only the default is lowered to connections_within.
    if (env.has_number(env_var::max_connections))
        l.max_connections = static_cast<std::size_t>(env.number_or(env_var::max_connections, 0));
    else
        l.max_connections = static_cast<std::size_t>(
            std::min<std::uint64_t>(l.max_connections, connections_within(descriptor_limit)));
    l.max_per_address = static_cast<std::size_t>(env.number_or(env_var::max_per_address, l.max_per_address));
    l.body_budget = static_cast<std::size_t>(env.number_or(env_var::body_budget, l.body_budget));
    l.min_body_rate = static_cast<std::size_t>(env.number_or(env_var::min_body_rate, l.min_body_rate));
    l.tunnel_idle_s = static_cast<unsigned>(env.number_or(env_var::tunnel_idle, l.tunnel_idle_s));
    // The HSTS age is written only when the variable holds a number, so an unset one keeps the
    // default of l.
    if (env.has_number(env_var::hsts)) l.hsts_max_age = static_cast<std::int64_t>(env.number_or(env_var::hsts, 0));
}

net::loop::limits env_connection_limits(const env_record& env) {
    rlimit nofile{};
    std::uint64_t descriptor_limit = std::numeric_limits<std::uint64_t>::max();
    // If getrlimit fails or RLIMIT_NOFILE is unlimited, the limit stays at the uint64 maximum, and
    // connections_within then never lowers the default.
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) descriptor_limit = nofile.rlim_cur;
    net::loop::limits l{};
    env_limits_apply(l, env, descriptor_limit);
    return l;
}

upload_limits env_upload_limits(const env_record& env) {
    upload_limits u;
    u.reserve = env.number_or(env_var::upload_reserve, u.reserve);
    u.part_max = env.number_or(env_var::upload_max, u.part_max);
    return u;
}
