// Origins and Host fields in the form the access checks compare: scheme,
// host and port, with a scheme's default port filled in, host names in
// lower case and IPv6 literals in one canonical spelling.
#pragma once

#include <string>
#include <string_view>

namespace route_access {

struct origin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 literal canonical and in brackets
    unsigned port = 0;
    bool operator==(const origin&) const = default;
};

inline constexpr unsigned http_default_port = 80;
inline constexpr unsigned https_default_port = 443;

// An Origin value as browsers write it: "scheme://host" or
// "scheme://host:port", scheme http or https in any case, nothing after the
// authority.  False for anything else ("null", a path, user info, a list).
bool parse_origin(std::string_view text, origin& out);

// A Host field, "host" or "host:port"; a missing port is default_port.
// False when it is not one.
bool parse_host(std::string_view text, unsigned default_port, std::string& host, unsigned& port);

// True when host (as parse_host gives it) is an IPv4 or IPv6 literal.
bool is_ip_literal(std::string_view host);

}  // namespace route_access
