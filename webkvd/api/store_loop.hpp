// The store driver's reactor on webkvd's event loop, and the record of the
// store work each client connection has in progress.  A data API request
// that talks to the store daemon keeps its state in a job here until its
// reply is written; the client closing ends the job and with it the store
// connection.
#pragma once

#include <memory>

#include "store/reactor.hpp"
#include "webkvd/net/connection.hpp"

// The one reactor over net::loop that every store connection of the API uses.
store_reactor& api_reactor();

struct api_job {
    virtual ~api_job() = default;
    // The client's output queue drained below its low mark.
    virtual void drained() {}
};

// Records j as c's job; c has none before.  Returns the job.
api_job* api_job_start(net::connection& c, std::unique_ptr<api_job> j);

// Ends c's job, destroying it: the caller must not touch the job after this.
void api_job_end(net::connection& c);

// Store jobs in progress (for tests and diagnostics).
std::size_t api_job_count();

// Client events the router hands on: the queue drained, the connection closed.
void api_connection_drained(net::connection& c);
void api_connection_closed(net::connection& c);
