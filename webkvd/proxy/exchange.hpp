// The proxy's context of a client's exchange: the backend link that serves
// the request in progress and how far each side's message has got.  It is
// held by the exchange's context slot; while a link serves it, the backend
// connection's user_data is this context.  Destroying it (the client's
// close) lets the backend connection go: at once, or for a tunnel once what
// the browser sent is written.
#pragma once

#include <cstdint>
#include <memory>

#include "webkvd/http/exchange_part.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/proxy/pool.hpp"

// One side of a proxied exchange.
struct peer_side {
    net::connection* conn = nullptr;
    std::int64_t body_len = -1;  // body length of the message this side sent; -1 until forwarded
    std::int64_t body_sent = 0;  // bytes of that body relayed to the other side
    bool keep_alive = false;     // this side's exchange is keep-alive
};

struct proxy_exchange final : exchange_context {
    explicit proxy_exchange(exchange_part& x) : ex(x) {}
    ~proxy_exchange() override;

    exchange_part& ex;             // the exchange whose context this is
    backend_link* link = nullptr;  // backend link of the request being proxied
    peer_side client;              // the browser's side
    peer_side backend;             // the backend's side
};

// The proxy's context of x: the one there, or a new one in its place (an
// earlier request's context of another module is let go).  Null without
// memory.
proxy_exchange* proxy_exchange_of(exchange_part& x);
