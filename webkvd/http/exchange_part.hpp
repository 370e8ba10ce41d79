// What a serving module sees of a client's exchange.  The router keeps the
// whole per-connection record (webkvd/router/exchange.hpp); the modules
// below it get this part: where to answer, the access-log record, and the
// one slot for their own state.
#pragma once

#include "webkvd/http/access_log.hpp"
#include "webkvd/http/exchange_context.hpp"
#include "webkvd/net/connection.hpp"

struct exchange_part {
    // The client connection while the exchange may still answer on it; a
    // module that has finished the reply (or handed the close to the
    // connection) sets it to null.
    net::connection* conn = nullptr;
    bool is_https = false;
    // A reply head went out for the request in progress: an error reply
    // must not follow it.
    bool head_sent = false;
    exchange_record record;  // the request in progress, for the access log
    // The serving module's state of the exchange (or the access check's
    // while a request waits for it): at most one, destroyed at the close.
    context_slot context;
};
