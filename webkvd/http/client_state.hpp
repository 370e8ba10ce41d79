// Per-client-connection record of the HTTP front end.  It is the user_data
// of the client connection and, while a backend connection serves the
// client's exchange, of that backend connection too.
#pragma once

#include <cstdint>

#include "webkvd/http/access_log.hpp"
#include "webkvd/http/exchange_context.hpp"
#include "webkvd/net/connection.hpp"

struct backend_link;
struct auth_wait;

// peer_side flags
inline constexpr unsigned HEAD_SENT = 1;   // a message head was written to this side
inline constexpr unsigned KEEP_ALIVE = 2;  // this side's exchange is keep-alive

struct peer_side {
    net::connection* conn = nullptr;
    std::int64_t body_len = -1;   // body length of the message this side sent; -1 until forwarded
    std::int64_t body_sent = 0;   // bytes of that body relayed to the other side
    unsigned flags = 0;
};

// Index of a route in the router's table; none before the first request head.
inline constexpr int no_route = -1;

struct client_state {
    backend_link* link = nullptr;    // backend link of the exchange being proxied
    peer_side client;                // the browser's side
    peer_side backend;               // the backend's side
    int is_https = 0;

    int route = no_route;            // route of the request in progress
    int sticky_route = no_route;     // once set, every request of the connection goes there

    exchange_record exchange;        // the request in progress, for the access log
    auth_wait* auth = nullptr;       // the access check of the request (router's auth gate)
    context_slot context;            // the serving module's state of the exchange; freed at close
};

// A new record for the client connection c, or null without memory.
client_state* client_state_new(net::connection& c, int is_https);

// Frees cs once neither of its connections refers to it any more.
void client_state_release(client_state* cs);
