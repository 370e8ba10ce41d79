/*
 * Parses the operator's comma-separated host list into bare names and checks every Host field of a
 * request against it. Both sides drop one final dot, so "app.local." and "app.local" match. IP
 * literals and localhost pass whatever the list holds.
 */
#include "webkvd/router/allowed_hosts.hpp"

#include <algorithm>

#include "webkvd/http/text.hpp"
#include "webkvd/router/origin.hpp"

namespace route_access {

namespace {

constexpr std::string_view host_field = "Host";
constexpr std::string_view local_name = "localhost";
constexpr char list_separator = ',';
// Host fields are parsed with some port; it plays no part here.
constexpr unsigned any_port = 0;

std::string_view without_final_dot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

bool name_allowed(std::string_view field, const allowed_hosts& list) {
    std::string host;
    unsigned port = 0;
    // A Host value that does not parse refuses the whole request.
    if (!parse_host(http::trim(field), any_port, host, port)) return false;
    if (is_ip_literal(host)) return true;
    const std::string_view name = without_final_dot(host);
    return name == local_name || std::find(list.names.begin(), list.names.end(), name) != list.names.end();
}

}  // namespace

allowed_hosts parse_allowed_hosts(std::string_view text, std::vector<std::string>& bad) {
    allowed_hosts list;
    // The list is active even when every entry was bad, so a list made only of mistakes leaves
    // just IP literals and localhost answered.
    list.active = true;
    while (!text.empty()) {
        const std::size_t comma = std::min(text.find(list_separator), text.size());
        const std::string_view entry = http::trim(text.substr(0, comma));
        text.remove_prefix(std::min(comma + 1, text.size()));
        if (entry.empty()) continue;
        std::string host;
        unsigned port = 0;
        // A name only: a port or an IP literal in the list is a mistake.
        if (!parse_host(entry, any_port, host, port) || entry.find(':') != std::string_view::npos ||
            is_ip_literal(host) || without_final_dot(host).empty()) {
            bad.emplace_back(entry);
            continue;
        }
        list.names.emplace_back(without_final_dot(host));
    }
    return list;
}

bool host_allowed(const net::http_message& m, const allowed_hosts& list) {
    if (!list.active) return true;
    for (const net::http_header& h : m.headers)
        if (net::iequals(h.name, host_field) && !name_allowed(h.value, list)) return false;
    return true;
}

}  // namespace route_access
