// The route table: which module serves a request, chosen by the start of its
// path, and each route's policy.  Routes are tried in table order; the first
// that matches takes the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "webkvd/http/client_state.hpp"
#include "webkvd/net/connection.hpp"

enum class match_rule : std::uint8_t {
    prefix,           // the path begins with the prefix, byte for byte
    prefix_any_case,  // the path begins with the prefix, ASCII case-insensitively
    web_root_file,    // the path names a regular file under the web root (prefix unused)
    any,              // every path
};

// Request methods, as bits of route_policy::state_changing.
enum method_bit : unsigned {
    method_get = 1u << 0,
    method_head = 1u << 1,
    method_post = 1u << 2,
    method_put = 1u << 3,
    method_delete = 1u << 4,
    method_patch = 1u << 5,
    method_options = 1u << 6,
};

// How a route may be used.  Not enforced yet: the fields are where the
// access rules of each route are written, in one place.
struct route_policy {
    unsigned state_changing = 0;  // method_bit values of the methods that change state on this route
    bool host_only = false;       // may only be reached from the host itself
    bool is_protected = false;    // needs the device's credentials
};

// One request as a route's handler sees it.
struct route_request {
    client_state& cs;
    net::connection& c;
    net::http_message& m;
    std::string_view path;  // m.uri with the route's cut removed from its front
};

struct route {
    std::string_view name;    // for diagnostics and tests
    std::string_view prefix;  // what match looks for at the start of the path
    std::size_t cut;          // bytes cut off the path's front for the handler
    match_rule match;
    // Once taken, every later request of the connection comes here too; such
    // a route is tried before the exchange's bookkeeping (call sweep, error
    // head reset).
    bool sticky;
    // Called with the request head; null when the route waits for the whole
    // request.  A route with on_head takes EV_HTTP_BODY / EV_HTTP_END /
    // EV_DRAIN of the client connection through on_event.
    void (*on_head)(route_request& rq);
    void (*on_request)(route_request& rq);  // the whole request; may be null
    void (*on_event)(client_state& cs, net::connection& c, int ev, void* ev_data);  // may be null
    route_policy policy;
};

// The table, in matching order.
std::span<const route> route_table();

// Index in route_table() of the route that takes path; the last route takes
// everything.  Sticky routes are not looked at here.
int route_find(std::string_view path);

// True when path is taken by r's match rule.
bool route_matches(const route& r, std::string_view path);

// 1 when the URI names a regular file under the web root; else 0.  The file
// is kept open for the handler of the request being routed.
int is_web_root_file(const char* uri, int len);
