// Limits that the environment may change at start-up.  Of the connection
// layer: WEBKVD_HEAD_TIMEOUT (seconds a connection may idle or take for a
// request head or a buffered body), WEBKVD_MAX_CONNECTIONS (open connections
// at most), WEBKVD_MAX_PER_ADDRESS (open connections from one client address
// at most) and WEBKVD_BODY_BUDGET (bytes of request bodies buffered at once).
// WEBKVD_MIN_BODY_RATE (bytes per second a streamed request body must average)
// and WEBKVD_HSTS (max-age of Strict-Transport-Security on HTTPS replies).
// Of uploads: WEBKVD_UPLOAD_RESERVE (bytes kept free on the upload
// directory's file system) and WEBKVD_UPLOAD_MAX (bytes of one part at most).
#pragma once

#include <cstdint>
#include <string>

#include "webkvd/net/connection.hpp"
#include "webkvd/upload/space.hpp"

inline constexpr const char* head_timeout_env = "WEBKVD_HEAD_TIMEOUT";
inline constexpr const char* max_connections_env = "WEBKVD_MAX_CONNECTIONS";
inline constexpr const char* max_per_address_env = "WEBKVD_MAX_PER_ADDRESS";
inline constexpr const char* body_budget_env = "WEBKVD_BODY_BUDGET";
inline constexpr const char* upload_reserve_env = "WEBKVD_UPLOAD_RESERVE";
inline constexpr const char* upload_max_env = "WEBKVD_UPLOAD_MAX";
// Read strictly: a value that cannot be used is a set-up failure.
inline constexpr const char* min_body_rate_env = "WEBKVD_MIN_BODY_RATE";
inline constexpr const char* hsts_env = "WEBKVD_HSTS";

// The longest max-age WEBKVD_HSTS may give: ten years.
inline constexpr std::uint64_t max_hsts_seconds = 10ULL * 366 * 24 * 60 * 60;

// Set-up failure lines (one %s: the offending value) and the cause line under them.
inline constexpr const char* min_body_rate_bad_format =
    "WEBKVD_MIN_BODY_RATE must be a number of bytes per second (0: no minimum): %s\n";
inline constexpr const char* hsts_bad_format = "WEBKVD_HSTS must be a number of seconds up to 316224000: %s\n";
inline constexpr const char* env_limit_cause = "the connection layer's settings are unusable";

// Descriptors kept back from connections when their maximum follows the
// descriptor limit: the standard streams, listeners, the spare descriptor
// and the log...
inline constexpr std::uint64_t descriptors_reserved = 32;
// ...and, per connection, its socket and one more: the file it sends or
// receives, a script's pipe, its store or backend socket.
inline constexpr std::uint64_t descriptors_per_connection = 2;

// The texts of the variables as the environment gives them; null when unset.
struct env_limit_texts {
    const char* head_timeout = nullptr;
    const char* max_connections = nullptr;
    const char* max_per_address = nullptr;
    const char* body_budget = nullptr;
};

// Applies the values.  A value that is not a whole positive number leaves
// its limit unchanged.  Without a maximum of connections, the maximum stays
// within what descriptor_limit (RLIMIT_NOFILE) leaves them.
void env_limits_apply(net::loop::limits& l, const env_limit_texts& texts, std::uint64_t descriptor_limit);

// The same with the process environment and descriptor limit.
void env_limits_from_environment();

// Applies WEBKVD_MIN_BODY_RATE and WEBKVD_HSTS (null or empty: unset, the
// defaults stay).  On a value that is not a whole number in range, returns
// the failure line's format, sets `value` to that value and changes nothing
// more; null when both are usable.
const char* env_strict_limits_apply(net::loop::limits& l, const char* min_body_rate, const char* hsts,
                                    std::string& value);

// The same with the process environment.
const char* env_strict_limits_from_environment(std::string& value);

// The upload limits for the two values (either may be null); a value that is
// not a whole positive number leaves its default.
upload_limits env_upload_limits(const char* reserve, const char* part_max);

// The same with the process environment.
upload_limits env_upload_limits_from_environment();
