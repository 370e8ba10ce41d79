// Whether a request was sent by a browser for a page of another site, as its
// Fetch Metadata or Origin field tells, and whether that page is one the
// operator trusts.
#pragma once

#include <span>

#include "webkvd/net/connection.hpp"
#include "webkvd/router/origin.hpp"

namespace route_access {

// True when m comes from a page of another site that is not among trusted:
//  - Sec-Fetch-Site present: any value but "same-origin" or "none"
//    (a user's own navigation) counts as another site;
//  - else an Origin field present: another site unless it is the single
//    Origin field and names this server's own origin: the connection's
//    scheme, and the host and port of the single Host field (the scheme's
//    default port when the Host field has none);
//  - neither field: no page is involved (a script, curl), never another site.
// A request from another site passes when it has exactly one Origin field
// naming one of the trusted origins.
bool from_other_site(const net::http_message& m, bool is_https, std::span<const origin> trusted);

}  // namespace route_access
