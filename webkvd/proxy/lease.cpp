/*
 * Hands out backend links for one exchange each, either a parked link from the route or a new
 * connection, and takes them back. Client-traffic counters change only for the proxy's own routes.
 * Release first ends the lease's busy count, then rebinds the connection to the pool's handler
 * before parking or closing it, so its close event frees the link.
 */
#include "webkvd/proxy/lease.hpp"

#include <new>

#include "webkvd/proxy/keep_alive.hpp"
#include "webkvd/proxy/settings.hpp"

namespace {

// The proxy's counters count client traffic only: the access check's pool
// is not in them.
bool counted(const backend_route& route) { return route.use == pool_use::clients; }

void hand_to(backend_link* link, net::handler_fn handler, void* owner) {
    link->conn->handler = handler;
    link->conn->user_data = owner;
}

backend_link* open_new(backend_route& route, net::handler_fn handler, void* owner) {
    auto* link = new (std::nothrow) backend_link{};
    if (link == nullptr) return nullptr;
    link->route = &route;
    link->conn = net::loop::connect(route.address, handler, owner);
    if (counted(route)) {
        // Busy counts the lease even when connect failed, since the caller still releases the link
        // and release decrements busy.
        if (link->conn != nullptr) ++pool_tally().opened;
        ++pool_tally().busy;
    }
    return link;
}

}  // namespace

backend_link* lease(backend_route& route, net::handler_fn handler, void* owner) {
    backend_link* link = take_idle_link(route);
    if (link == nullptr) return open_new(route, handler, owner);
    hand_to(link, handler, owner);
    if (counted(route)) {
        ++pool_tally().reused;
        ++pool_tally().busy;
    }
    return link;
}

backend_link* lease_new(backend_route& route, net::handler_fn handler, void* owner) {
    return open_new(route, handler, owner);
}

bool note_reply_head(backend_link& link, const net::http_message& reply) {
    // Set from every reply head; a reply without a usable timeout gives park_time of none.
    link.keep_for = park_time(keep_alive_timeout(reply));
    return proxy_settings().backend_keepalive && message_keeps_alive(reply);
}

namespace {

// Ends the count of a lease; true when the link's connection is still there
// (else the link is freed).
bool end_lease(backend_link* link) {
    if (counted(*link->route)) --pool_tally().busy;
    if (link->conn != nullptr) return true;
    // With no connection, no close event will come to free the link, so it is freed here.
    delete link;
    return false;
}

}  // namespace

void release(backend_link* link, bool reusable) {
    if (link == nullptr || !end_lease(link)) return;
    link->resend.clear();
    // Bound before park or close, so the close event reaches idle_link_handler, which frees the
    // link.
    bind_to_pool(link);
    if (reusable && link_parkable(*link))
        park_link(link);
    else
        close_link(link);
}

void release_after_send(backend_link* link) {
    if (link == nullptr || !end_lease(link)) return;
    bind_to_pool(link);
    // The zero time marks the link as closing, so its close event is neither unqueued nor counted
    // as a backend close.
    link->idle_until = net::time_point{};  // closing, never parked
    link->conn->close_after_send();
}
