/*
 * Keeps up to max_backend_routes routes in a fixed static array, of which the first route_count
 * slots are in use. backend_add_route fills the next free slot and choose_route scans only the
 * used ones. route_host and route_port split a route's address at the separator that
 * port_separator finds.
 */
#include "webkvd/proxy/backend_routes.hpp"

#include <array>

#include "webkvd/http/text.hpp"

namespace {

std::array<backend_route, max_backend_routes> routes;
std::size_t route_count = 0;

// Offset of the ':' that separates host and port, or npos.
std::size_t port_separator(std::string_view a) {
    // A bracketed IPv6 literal has its port ':' right after ']': "[::1]:80" gives 5, while "[::1]"
    // gives npos, so the whole text is the host.
    if (!a.empty() && a.front() == '[') {
        std::size_t close = a.find(']');
        if (close == std::string_view::npos) return std::string_view::npos;
        return (close + 1 < a.size() && a[close + 1] == ':') ? close + 1 : std::string_view::npos;
    }
    // Otherwise the first ':' counts: "example:80" gives 7.
    return a.find(':');
}

}  // namespace

void backend_add_route(const char* path_prefix, const char* path_replacement, const char* address) {
    if (route_count >= routes.size()) return;
    backend_route& r = routes[route_count++];
    // Resetting the slot drops use_count and idle links left by a route cleared earlier.
    r = backend_route{};
    r.path_prefix = path_prefix;
    r.path_replacement = path_replacement;
    r.address = address;
}

backend_route* choose_route(const net::http_message& m) {
    backend_route* best = nullptr;
    for (std::size_t i = 0; i < route_count; ++i) {
        backend_route& r = routes[i];
        if (!http::begins_with(m.uri, r.path_prefix)) continue;
        // Strict comparisons keep the earlier entry when both length and use_count are equal.
        if (best == nullptr || r.path_prefix.size() > best->path_prefix.size() ||
            (r.path_prefix.size() == best->path_prefix.size() && r.use_count < best->use_count))
            best = &r;
    }
    return best;
}

std::size_t backend_route_count() { return route_count; }
backend_route& backend_route_at(std::size_t i) { return routes[i]; }

void backend_clear_routes() {
    for (std::size_t i = 0; i < route_count; ++i) routes[i] = backend_route{};
    route_count = 0;
}

std::string_view route_host(const backend_route& r) {
    std::string_view a = r.address;
    return a.substr(0, port_separator(a));
}

std::string_view route_port(const backend_route& r) {
    std::string_view a = r.address;
    std::size_t sep = port_separator(a);
    // With no port, route_host's substr(0, npos) returns the whole address.
    return sep == std::string_view::npos ? std::string_view{} : a.substr(sep + 1);
}
