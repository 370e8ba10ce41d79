// The handler a backend connection has while it serves a client.
#pragma once

#include "webkvd/net/connection.hpp"

// Its user_data is the client exchange's proxy context (exchange.hpp).
// Events go to the proxy; its close ends the exchange's use of the link
// (backend_closed_step).
void backend_event_handler(net::connection& c, int ev, void* ev_data);
