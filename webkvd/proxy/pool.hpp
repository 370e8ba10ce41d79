// Backend links and the per-route pool of parked keep-alive links.
//
// A link in use belongs to the client_state that refers to it; its
// connection's user_data is that client_state.  A parked or closing link
// belongs to its connection: user_data is the link, the handler is
// idle_link_handler, and the link is freed by the connection's close event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "webkvd/proxy/backend_routes.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"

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
};

// What the client routes' links have done since start (the status page
// reads it; parked-link figures come from the routes themselves).
struct pool_counters {
    std::uint64_t opened = 0;             // new connections to the backend
    std::uint64_t reused = 0;             // parked links handed out again
    std::uint64_t failed = 0;             // connects that failed or could not start
    std::uint64_t closed_by_backend = 0;  // parked links the backend closed
    std::uint64_t busy = 0;               // links serving a client now
};
pool_counters& pool_counts();
// Parked links of every client route now.
std::size_t pool_idle_links();

// A route keeps at most this many parked links, each for this long.
inline constexpr int max_idle_links = 5;
inline constexpr std::chrono::seconds idle_link_time{30};

// The least recently parked usable link of the route, or null.  Links whose
// connection is already closing, whose time has passed or that hold bytes the
// backend sent after its last reply are not handed out; they are closed.
backend_link* take_idle_link(backend_route& r);

// Parks a link whose connection is already bound to idle_link_handler: queued
// at the tail for idle_link_time; the oldest links past max_idle_links
// are closed.
void park_link(backend_link* link);

// True when a link whose exchange is over may be parked: the exchange left it
// reusable, its connection is open, and no byte follows the reply it carried
// (bytes there would be read as the start of the next client's reply).
bool link_parkable(const backend_link& link);

// Moves a link bound to idle_link_handler into the closing state and closes
// its connection; the close event frees it.
void close_link(backend_link* link);

// Binds the link's connection to idle_link_handler with the link as user_data.
void bind_to_pool(backend_link* link);

// Handler of parked and closing links.
void idle_link_handler(net::connection& c, int ev, void* ev_data);
