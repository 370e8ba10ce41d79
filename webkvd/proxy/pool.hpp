// Backend links and the per-route pool of parked keep-alive links.
//
// A link in use belongs to the owner that leased it (lease.hpp: a proxied
// exchange's proxy context, or an access check); its connection's user_data
// is that owner.  A parked or closing link
// belongs to its connection: user_data is the link, the handler is
// idle_link_handler, and the link is freed by the connection's close event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"

// A parked link is kept at most this long.
inline constexpr std::chrono::seconds idle_link_time{30};

struct backend_link {
    backend_route* route = nullptr;
    net::connection* conn = nullptr;
    // Parked: the time (net::now()) after which the link is closed; the zero
    // time point while closing.  Under idle_link_handler it is set exactly
    // when the link is queued.
    net::time_point idle_until{};
    backend_link* next_idle = nullptr;
    // Cleared when the exchange on the link may have left the backend out of
    // step with it (a body the backend may not have read): the link is then
    // closed after its reply instead of being parked.
    bool reusable = true;
    // The rest belongs to the exchange in progress; take_idle_link resets it.
    // How long the link may stay parked after it (the backend's Keep-Alive
    // timeout less a second; zero: not parked).
    std::chrono::seconds keep_for = idle_link_time;
    bool reused = false;        // taken from the pool: the backend may have closed it meanwhile
    bool upgrade = false;       // the request asked the backend for a WebSocket
    bool tunnel = false;        // the backend agreed: a tunnel now, never parked
    bool head_request = false;  // the reply has no body whatever its head says
    // The request as sent, kept while it may be sent again on a new
    // connection (reused link, repeatable request, no reply byte yet).
    std::string resend;
};

// A route keeps at most this many parked links.
inline constexpr int max_idle_links = 5;

// How long a link may stay parked when the backend's reply gave
// timeout_s in Keep-Alive (keep_alive_timeout): a second less, so that the
// link is never handed out just as the backend closes it, and never longer
// than idle_link_time.  Zero (not parked) for a timeout of 1 s or less.
std::chrono::seconds park_time(std::optional<std::int64_t> timeout_s);

// What the pool has done, for the status page.  idle and busy are the
// numbers right now; the others count since start-up.
struct pool_counters {
    std::uint64_t idle = 0;               // links parked on the proxy's routes
    std::uint64_t busy = 0;               // links serving a browser's exchange, tunnels included
    std::uint64_t opened = 0;             // backend connections opened for browsers' exchanges
    std::uint64_t reused = 0;             // exchanges that took a parked link
    std::uint64_t closed_by_backend = 0;  // links the backend closed (or reset) before webkvd did
    std::uint64_t retried = 0;            // requests sent again on a new connection
    std::uint64_t failed = 0;             // exchanges answered with the failure reply for their backend link
};
pool_counters pool_stats();
// The running counts behind pool_stats(), kept by the proxy (idle is
// counted when read).
pool_counters& pool_tally();

// The least recently parked usable link of the route, or null.  Links whose
// connection is already closing, whose time has passed or that hold bytes the
// backend sent after its last reply are not handed out; they are closed.
backend_link* take_idle_link(backend_route& r);

// Parks a link whose connection is already bound to idle_link_handler: queued
// at the tail for its keep_for (at most idle_link_time); the oldest links
// past max_idle_links are closed.
void park_link(backend_link* link);

// True when a link whose exchange is over may be parked: the exchange left it
// reusable with time to stay, its connection is open, and no byte follows the reply it carried
// (bytes there would be read as the start of the next client's reply).
bool link_parkable(const backend_link& link);

// Moves a link bound to idle_link_handler into the closing state and closes
// its connection; the close event frees it.
void close_link(backend_link* link);

// Binds the link's connection to idle_link_handler with the link as user_data.
void bind_to_pool(backend_link* link);

// Handler of parked and closing links.
void idle_link_handler(net::connection& c, int ev, void* ev_data);
