// The reverse proxy: a request that no local route serves goes to the
// backend of its route, and the backend's reply comes back to the browser.
// Bodies are relayed as they arrive, so an exchange holds only a bounded
// amount of either body whatever its size.
#pragma once

#include "webkvd/http/exchange_part.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/proxy/attach.hpp"
#include "webkvd/proxy/backend_handler.hpp"
#include "webkvd/proxy/exchange.hpp"
#include "webkvd/proxy/keep_alive.hpp"
#include "webkvd/proxy/settings.hpp"

// On EV_HTTP_HEAD of a client request that no local route serves: streams
// its body, holds back any pipelined request, attaches a backend link and
// writes the rewritten head to it.  Failures are answered with the 500 reply.
// A WebSocket request without a body (upgrade.hpp) goes with its upgrade
// headers; on the backend's 101 the two connections become a byte tunnel
// (EV_TUNNEL_DATA both ways, with the same flow control as bodies) until
// either side closes, and the link never returns to the pool.  The state
// of the exchange is the proxy's context in x (exchange.hpp).
void proxy_request(exchange_part& x, const net::http_message& head);

// EV_HTTP_BODY / EV_HTTP_END / EV_TUNNEL_DATA / EV_DRAIN of the client
// connection while its request is proxied.
void proxy_client_event(exchange_part& x, int ev, void* ev_data);
