// The one event handler of every client connection: keeps its exchange
// record (exchange.hpp), dispatches each request through the route table
// and runs the close step.
#pragma once

#include "webkvd/net/connection.hpp"
#include "webkvd/router/exchange.hpp"
#include "webkvd/router/serve.hpp"
#include "webkvd/router/settings.hpp"

// Set once at start-up, before the listeners open.
void router_configure(const router_config& cfg);

// A request the access phase held goes on to the route at route_index as
// if it had just arrived: to its head handler (then, when the whole request
// is in, its body's end), or to its whole-request handler.
void router_resume(exchange& x, net::connection& c, net::http_message& m, int route_index, bool complete);

// is_https: 0 for connections of the HTTP listener, 1 for the HTTPS one.
void http_event_handler(net::connection& c, int ev, void* ev_data, int is_https);

// Handlers of the HTTP and HTTPS listeners; accepted connections inherit them.
void plain_event_handler(net::connection& c, int ev, void* ev_data);
void tls_event_handler(net::connection& c, int ev, void* ev_data);
