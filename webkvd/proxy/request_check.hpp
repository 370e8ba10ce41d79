// Whether a request may go to the backend at all.  A backend connection is
// pooled and so shared between browsers: a request that the backend could
// read differently from the proxy (where its body ends, which site it is
// for) would let one browser's bytes become part of another's exchange.
#pragma once

#include "webkvd/net/connection.hpp"

enum class request_verdict {
    forward,
    bad_request,     // 400: Host missing on HTTP/1.1 or repeated, or a transfer coding other than chunked
    framing_failed,  // 500 Failed: Content-Length values that disagree, or a length beside chunked coding
};

// The connection layer refuses the framing cases already when it parses a
// request; they are checked again here against the parsed result because the
// proxy writes that result's framing to the backend.
request_verdict check_request(const net::http_message& m);
