// The host names the server answers to, when the operator lists them.  A
// page that rebinds its own DNS name to the device's address looks
// same-origin to the browser, but its requests still carry that name in
// Host; with a list in place they are refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webkvd/net/connection.hpp"

namespace route_access {

struct allowed_hosts {
    bool active = false;             // false: every name is answered
    std::vector<std::string> names;  // lower case, without a final dot
};

// The list from its comma-separated text; empty entries are skipped.
// bad receives each entry that is no host name.
allowed_hosts parse_allowed_hosts(std::string_view text, std::vector<std::string>& bad);

// True when the list is not active, or every Host field of m names an IP
// literal, "localhost" or a listed name (letter case, a port and one final
// dot aside).  A request without a Host field (HTTP/1.0) names nothing and
// passes.
bool host_allowed(const net::http_message& m, const allowed_hosts& list);

}  // namespace route_access
