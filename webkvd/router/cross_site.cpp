// Browsers set Sec-Fetch-Site and Origin themselves; a page cannot forge or
// remove them.  Clients that are not browsers can send anything, but they
// need no help from a page to reach the device, so the check is only about
// what pages make browsers send.
#include "webkvd/router/cross_site.hpp"

#include <algorithm>

#include "webkvd/http/text.hpp"

namespace route_access {

namespace {

constexpr std::string_view fetch_site_field = "Sec-Fetch-Site";
constexpr std::string_view origin_field = "Origin";
constexpr std::string_view host_field = "Host";
constexpr std::string_view fetch_same_origin = "same-origin";
constexpr std::string_view fetch_user_navigation = "none";
constexpr std::string_view scheme_http = "http";
constexpr std::string_view scheme_https = "https";

enum class sender { no_page, same_origin, other_site };

// The values of every field named name, trimmed.
template <typename Fn>
void for_each_field(const net::http_message& m, std::string_view name, Fn fn) {
    for (const net::http_header& h : m.headers)
        if (net::iequals(h.name, name)) fn(http::trim(h.value));
}

std::size_t field_count(const net::http_message& m, std::string_view name) {
    std::size_t n = 0;
    for_each_field(m, name, [&](std::string_view) { ++n; });
    return n;
}

// The single Origin field parsed; false when there is none, several, or it
// is no origin.
bool single_origin(const net::http_message& m, origin& out) {
    if (field_count(m, origin_field) != 1) return false;
    return parse_origin(http::trim(m.header(origin_field)->value), out);
}

// This server's own origin for the request: the connection's scheme and the
// single Host field's host and port.
bool own_origin(const net::http_message& m, bool is_https, origin& out) {
    if (field_count(m, host_field) != 1) return false;
    out.scheme = is_https ? scheme_https : scheme_http;
    return parse_host(http::trim(m.header(host_field)->value), is_https ? https_default_port : http_default_port,
                      out.host, out.port);
}

sender sent_by(const net::http_message& m, bool is_https) {
    if (field_count(m, fetch_site_field) > 0) {
        bool same = true;
        for_each_field(m, fetch_site_field, [&](std::string_view v) {
            if (!net::iequals(v, fetch_same_origin) && !net::iequals(v, fetch_user_navigation)) same = false;
        });
        return same ? sender::same_origin : sender::other_site;
    }
    if (field_count(m, origin_field) == 0) return sender::no_page;
    origin from;
    origin own;
    if (single_origin(m, from) && own_origin(m, is_https, own) && from == own) return sender::same_origin;
    return sender::other_site;
}

}  // namespace

bool from_other_site(const net::http_message& m, bool is_https, std::span<const origin> trusted) {
    if (sent_by(m, is_https) != sender::other_site) return false;
    origin from;
    if (!single_origin(m, from)) return true;
    return std::find(trusted.begin(), trusted.end(), from) == trusted.end();
}

}  // namespace route_access
