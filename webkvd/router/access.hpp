// The access rules of every request, enforced in one place: the router
// calls access_admit() at each request head, before the chosen route's
// handler sees anything (so before a body is read or a file opened), and
// serve_path() calls it again with program_policy before a CGI program
// starts.
#pragma once

#include <string>
#include <vector>

#include "webkvd/net/connection.hpp"
#include "webkvd/router/allowed_hosts.hpp"
#include "webkvd/router/origin.hpp"
#include "webkvd/router/route.hpp"

// The operator's lists, as the environment gives them:
// trusted_origins: comma-separated origins whose pages may send
//   state-changing requests although they are another site;
// allowed_hosts: comma-separated host names; when set (not empty), requests
//   naming any other host than these, an IP literal or "localhost" in Host
//   are refused.
struct access_settings {
    std::string trusted_origins;
    std::string allowed_hosts;
};

// The lists as the checks use them.
struct access_rules {
    std::vector<route_access::origin> trusted;
    route_access::allowed_hosts hosts;
};

// Parses the lists; an entry that is neither an origin nor a name is
// skipped with a notice line.
access_rules access_parse(const access_settings& s);

// Checks m against policy, in this order:
//  1. a Host not allowed (allowed hosts set): 421 Misdirected Request;
//  2. host_only, and the peer is not the host itself: 403 Forbidden;
//  3. a state_changing method, or a WebSocket request on a route that
//     tunnels, sent by a page of another site not trusted: 403 Forbidden.
// On refusal the empty reply is written, c closes after sending it, and the
// result is false.
bool access_admit(net::connection& c, const net::http_message& m, const route_policy& policy, bool is_https,
                  const access_rules& rules);
