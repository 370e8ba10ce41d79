// Limits that the environment may change at start-up.  Of the connection
// layer: WEBKVD_HEAD_TIMEOUT (seconds a connection may idle or take for a
// request head or a buffered body), WEBKVD_MAX_CONNECTIONS (open connections
// at most), WEBKVD_MAX_PER_ADDRESS (open connections from one client address
// at most) and WEBKVD_BODY_BUDGET (bytes of request bodies buffered at once).
// Of uploads: WEBKVD_UPLOAD_RESERVE (bytes kept free on the upload
// directory's file system) and WEBKVD_UPLOAD_MAX (bytes of one part at most).
#pragma once

#include <cstdint>

#include "webkvd/net/connection.hpp"
#include "webkvd/upload/space.hpp"

inline constexpr const char* head_timeout_env = "WEBKVD_HEAD_TIMEOUT";
inline constexpr const char* max_connections_env = "WEBKVD_MAX_CONNECTIONS";
inline constexpr const char* max_per_address_env = "WEBKVD_MAX_PER_ADDRESS";
inline constexpr const char* body_budget_env = "WEBKVD_BODY_BUDGET";
inline constexpr const char* upload_reserve_env = "WEBKVD_UPLOAD_RESERVE";
inline constexpr const char* upload_max_env = "WEBKVD_UPLOAD_MAX";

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

// The upload limits for the two values (either may be null); a value that is
// not a whole positive number leaves its default.
upload_limits env_upload_limits(const char* reserve, const char* part_max);

// The same with the process environment.
upload_limits env_upload_limits_from_environment();
