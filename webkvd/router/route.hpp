// What a route is: how it matches a path, the handlers of the module it
// hands requests to, and its policy.  The table itself is routes.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "webkvd/net/connection.hpp"
#include "webkvd/router/exchange.hpp"

enum class match_rule : std::uint8_t {
    prefix,           // the path begins with the prefix, byte for byte
    prefix_any_case,  // the path begins with the prefix, ASCII case-insensitively
    web_root_file,    // the path names a regular file under the web root (prefix unused)
    exact_switched,   // the path is the prefix exactly, while the route is on (router_config::status_on)
    any,              // every path
};

// Request methods, as bits of route_policy::state_changing.  Methods are
// case-sensitive: "post" is not POST but one of the others.
enum method_bit : unsigned {
    method_get = 1u << 0,
    method_head = 1u << 1,
    method_post = 1u << 2,
    method_put = 1u << 3,
    method_delete = 1u << 4,
    method_patch = 1u << 5,
    method_options = 1u << 6,
    method_other = 1u << 7,  // every other method, known or not
};
inline constexpr unsigned every_method = (method_other << 1) - 1;
// Every method that may change something: all but GET, HEAD and OPTIONS.
inline constexpr unsigned writing_methods = every_method & ~(method_get | method_head | method_options);

// The method_bit of a request method.
unsigned method_bit_of(std::string_view method);

// How a route may be used; the router enforces it at each request head,
// before the route's handler sees the request (access.hpp).
struct route_policy {
    // method_bit values of the methods that change state on this route; such
    // a request sent by a page of another site is refused.
    unsigned state_changing = 0;
    bool host_only = false;       // may only be reached from the host itself
    bool is_protected = false;    // needs the device's login (checked when WEBKVD_AUTH_URL is set)
    // Both set: host-only until the access check protects the route; then
    // it is open to whoever the check allows, like any protected route.
    // The route turns a WebSocket request into a tunnel: such a request is
    // checked as state-changing whatever its method (a page of another site
    // must not open a connection that acts as the user).
    bool tunnels = false;
};

// The policy of CGI programs under the web root, which the router learns of
// only when the file server has found one.
extern const route_policy program_policy;

// One request as a route's handler sees it.
struct route_request {
    exchange& x;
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
    // request.  A route with on_head takes EV_HTTP_BODY / EV_HTTP_END of the
    // client connection through on_body.
    void (*on_head)(route_request& rq);
    void (*on_request)(route_request& rq);  // the whole request; may be null
    void (*on_body)(exchange& x, net::connection& c, int ev, void* ev_data);  // may be null
    // The client's output queue drained (also for a route that took the
    // whole request and still writes its reply); may be null.
    void (*on_drain)(exchange& x, net::connection& c);
    // The loop's tick while the route serves the connection; may be null.
    void (*on_tick)(exchange& x, net::connection& c);
    // The connection closes; the route it stuck to is told before the
    // exchange's context is destroyed (which is every module's close step
    // for the state it keeps there).  May be null.
    void (*on_close)(exchange& x, net::connection& c);
    route_policy policy;
};

// What the access phase needs of the router: the table (the steps look at
// a route's policy, its name and its head handler) and where a request
// they held goes once allowed (router_resume).
struct route_dispatch {
    using resume_fn = void (*)(exchange& x, net::connection& c, net::http_message& m, int route_index, bool complete);
    std::span<const route> table;
    resume_fn resume;
};
