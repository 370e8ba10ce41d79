// The stale-link retry.  A parked link may have been closed by its backend
// a moment before the next request went out on it (the backend's idle time
// is often shorter than the pool's); that request is sent once more, on a
// new connection, when repeating it cannot do anything twice.
#pragma once

#include "webkvd/net/connection.hpp"

// A request that may be sent twice: method exactly GET, HEAD or OPTIONS
// (methods are case-sensitive), and no body at all, so nothing of it had to
// be streamed from the browser.
bool request_repeatable(const net::http_message& m);

// The link's connection ended without any byte of a reply after the
// request: the backend closed or reset it (not a time-out of ours), and
// nothing it sent is waiting to be read.  (A reply head already handed on
// is the caller's to know.)
bool ended_unanswered(const net::connection& c);
