// Holds a protected request back until the backend has said whether its
// client may have it (webkvd/auth/check.hpp).  Meanwhile the connection
// reads nothing more: an upload's body stays unread, and no route handler
// runs, so nothing is stored, written or started.  Allowed, the request goes
// to its route as if it had just arrived; refused, the backend's 401 / 403
// goes to the browser; anything else is answered with the 500 reply.
#pragma once

#include "webkvd/cgi/cgi.hpp"
#include "webkvd/router/exchange.hpp"
#include "webkvd/router/route.hpp"
#include "webkvd/net/connection.hpp"

// At a request head, before the route's head handler: true when the request
// waits (or has been answered); the router then leaves it alone.
// Allowed, it goes on through d.resume.
bool auth_gate_head(exchange& x, net::connection& c, const net::http_message& m, const route_dispatch& d,
                    int route_index);

// Events of a client connection whose request waits; true when taken.
bool auth_gate_event(exchange& x, net::connection& c, int ev, void* ev_data);

// The file server found program s for request m: true when it must wait for
// the check (it is started once allowed).
bool auth_gate_program(net::connection& c, const net::http_message& m, cgi::script& s, bool is_https);

// True when the access check is on and protects a request for raw (its
// path) on the route at route_index of table.
bool auth_gate_protects(std::span<const route> table, int route_index, std::string_view raw);
// True while the request of x waits: the connection must stay open.
bool auth_gate_waiting(const exchange& x);
