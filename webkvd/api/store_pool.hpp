// Idle store connections kept between data API requests.  A job whose
// store work ended cleanly hands its connection back here instead of
// closing it, and the next job takes it instead of connecting.  Only
// sockets that are in step with the daemon come here (store_loop_conn::
// release refuses any other), so a connection that saw an error or an odd
// reply is always closed.  A link the daemon closed while it was idle is
// found on take (readable or at its end: closed, the next one tried) or by
// the driver on its first request (sent once more on a new connection).
#pragma once

#include <chrono>
#include <cstddef>

#include "store/conn_loop.hpp"

// Idle links kept at most; a link handed back beyond it closes the oldest.
// They are not counted in max_store_conns: a link is only ever parked by a
// job that holds a turn and gives it back, and taken by one that gets a
// turn, so the open store connections stay within the turns.
inline constexpr std::size_t max_idle_store_links = 4;
// An idle link older than this (on net::now()) is closed, not handed out.
// Short: the pool serves requests that follow one another (a page's calls,
// a burst of listings); a request after a pause pays one connect, and no
// daemon connection is held long for nothing.
inline constexpr std::chrono::seconds idle_store_link_time{2};

// A link is parked with its kept watch on api_reactor(), so the
// connections lent to or returning here run on that reactor or one that
// forwards its kept watches to it.

// Gives c an idle link (adopted: c is then open) and returns true, or
// returns false with c untouched when none is usable.
bool store_pool_lend(store_loop_conn& c);

// Ends c's use of its connection: parked when c is open, idle and in step,
// closed otherwise.
void store_pool_return(store_loop_conn& c);

// Idle links right now.
std::size_t store_pool_idle();

// Closes every idle link (the daemon's socket changed; tests).
void store_pool_clear();
