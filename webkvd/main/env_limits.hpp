// Limits that the environment may change at start-up.  Of the connection
// layer: WEBKVD_HEAD_TIMEOUT (seconds a connection may idle or take for a
// request head or a buffered body), WEBKVD_MAX_CONNECTIONS (open connections
// at most), WEBKVD_MAX_PER_ADDRESS (open connections from one client address
// at most), WEBKVD_BODY_BUDGET (bytes of request bodies buffered at once),
// WEBKVD_MIN_BODY_RATE (bytes per second a streamed request body must
// average), WEBKVD_HSTS (max-age of Strict-Transport-Security on HTTPS
// replies) and WEBKVD_TUNNEL_IDLE (seconds a WebSocket tunnel may idle).
// Of uploads: WEBKVD_UPLOAD_RESERVE (bytes kept free on the upload
// directory's file system) and WEBKVD_UPLOAD_MAX (bytes of one part at most).
// The registry has judged every value before these apply them.
#pragma once

#include <cstdint>

#include "webkvd/main/registry.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/upload/space.hpp"

// Descriptors kept back from connections when their maximum follows the
// descriptor limit: the standard streams, listeners, the spare descriptor
// and the log...
inline constexpr std::uint64_t descriptors_reserved = 32;
// ...and, per connection, its socket and one more: the file it sends or
// receives, a script's pipe, its store or backend socket.
inline constexpr std::uint64_t descriptors_per_connection = 2;

// Applies the connection layer's values; an unset one leaves its default.
// Without a maximum of connections, the maximum stays within what
// descriptor_limit (RLIMIT_NOFILE) leaves them.
void env_limits_apply(net::loop::limits& l, const env_record& env, std::uint64_t descriptor_limit);

// The connection layer's limits: its defaults with the values set, within
// the process's descriptor limit.
net::loop::limits env_connection_limits(const env_record& env);

// The upload limits; an unset value leaves its default.
upload_limits env_upload_limits(const env_record& env);
