// Leasing a backend link and giving it back: the one place that decides
// which links are reused, which are parked and for how long, for the proxy's
// exchanges and for the access check alike.
//
// The pool a link comes from and returns to is its route.  The proxy's
// routes (backend_routes.hpp) are the pools of client traffic; the access
// check leases from a route of its own that is in no table, so a link that
// carried a client's bytes never serves a check, nor a check's link a client.
#pragma once

#include "webkvd/net/connection.hpp"
#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/proxy/pool.hpp"

// A link for one exchange on route: the least recently parked usable link of
// the route, else a new connection to its address.  Its connection's handler
// is handler and its user_data is owner until release().  Null without
// memory; a link whose conn is null when the address cannot be connected to
// (the caller says so, then releases it).
backend_link* lease(backend_route& route, net::handler_fn handler, void* owner);

// The same, always on a new connection (a request sent again because its
// reused link went stale must not meet another parked link).
backend_link* lease_new(backend_route& route, net::handler_fn handler, void* owner);

// The reply head that came on a leased link: the link may stay parked after
// it for park_time() of the reply's Keep-Alive timeout.  True when the reply
// lets the connection be kept (the proxy's backend keep-alive setting is on
// and the reply keeps alive, see message_keeps_alive).
bool note_reply_head(backend_link& link, const net::http_message& reply);

// Ends a lease.  The link is parked on its route when reusable is true and
// link_parkable() holds (the exchange left it in step, with time to stay, no
// byte after the reply); otherwise its connection is closed.  A link whose
// conn is null (its connection is gone, or was never made) is freed.
void release(backend_link* link, bool reusable);

// Ends the lease of a tunnel's link whose client has gone: its connection
// closes once what the client sent is written.
void release_after_send(backend_link* link);
