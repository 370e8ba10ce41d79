// Gives a proxied exchange its backend link, releases it afterwards, and
// handles the two early ends on the backend's side: a failed connect and a
// backend connection that closes while it serves a client.
#pragma once

#include "webkvd/proxy/exchange.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/proxy/pool.hpp"

// Log lines of the backend side (written with log_line).
inline constexpr const char* log_connection_failed = "Connection to [%s] failed\n";
inline constexpr const char* log_connect_error = "Error connecting to %s: %d (%s)\n";
inline constexpr const char* log_backend_disconnected = "Backend %s disconnected.\n";
// A notice (written with notice at retry_notice_level) for each request sent again.
inline constexpr const char* log_request_resent =
    "Backend %s closed a reused connection before replying; request sent again on a new one\n";
inline constexpr int retry_notice_level = 1;

// Sets px.link and px.backend.conn for the request m: a parked link of its
// route, or a new outbound connection.  When px.backend.conn is still null on
// return, the client has been answered with the 500 reply.
void attach_backend(proxy_exchange& px, const net::http_message& m);

// Ends the exchange's use of its link: parked when the backend side is
// keep-alive, closed otherwise.  The backend side returns to its initial state.
void detach_backend(proxy_exchange& px);

// EV_CONNECT of the backend connection; err is 0 or an errno value.
void backend_connect_result(proxy_exchange& px, int err);

// The backend connection of px is closing.  A tunnel ends: the browser's
// connection closes once its output is written.  A repeatable request whose
// reused link the backend closed before any reply byte is sent again on a
// new connection (stale-link retry).  Otherwise a reply not relayed
// completely is logged and answered with the 500 reply; the link is freed.
void backend_closed_step(proxy_exchange& px);
