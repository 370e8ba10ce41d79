// The store driver's reactor on webkvd's event loop, and the store work a
// client's exchange has in progress.  A data API request that talks to the
// store daemon keeps its state in a job, held by the exchange's context,
// until its reply is written; the client closing destroys that context,
// which ends the job and with it the store connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "store/reactor.hpp"
#include "webkvd/http/exchange_context.hpp"
#include "webkvd/net/connection.hpp"

// The one reactor over net::loop that every store connection of the API uses.
store_reactor& api_reactor();

// Store connections the API keeps open at once.  A burst of requests beyond
// it waits for a turn, with no budget running, instead of overrunning the
// daemon's backlog and the budgets of every request at once.
inline constexpr std::size_t max_store_conns = 64;
// Turns one client (client_group) may hold at once: a quarter, so that
// clients that do not read their listings leave turns to everyone else.
// Its further jobs wait while turns of other clients are given out.
std::size_t store_turns_per_client();

struct api_job {
    virtual ~api_job() = default;
    // Starts the store work once the job has its turn.  The job may end
    // itself (api_job_end) from here.
    virtual void begin() = 0;
    // The client's output queue drained below its low mark.
    virtual void drained() {}
    // Work that must be finished whether or not anyone reads the reply
    // (writes the client asked for) goes on after the client closes; the
    // job then no longer touches the connection and ends with api_orphan_end.
    virtual bool outlives_client() const { return false; }
    virtual void client_gone() {}

    bool has_turn = false;  // counted among the open store connections
    bool waiting = false;   // queued for a turn
    std::string group;      // the client's, for its share of the turns
    context_slot* slot = nullptr;  // the exchange context holding the job; null once its client has gone
};

// Makes j the job of the exchange whose context is slot (a context left
// there is let go first) and begins it now, or once a store connection is
// free.  c is the exchange's client connection.
void api_job_start(context_slot& slot, net::connection& c, std::unique_ptr<api_job> j);

// Ends j while its client is there, destroying it: the caller must not
// touch the job after this.
void api_job_end(api_job& j);
// Ends a job whose client has gone (see outlives_client).
void api_orphan_end(api_job& j);

// Turns held right now, all together and by one client group.
std::size_t api_turns_taken();
std::size_t api_turns_of(const std::string& group);

// The client's queue drained: the job of the exchange, if any, is told.
void api_connection_drained(context_slot& slot);
